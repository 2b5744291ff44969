/*
 * Checks where open_scoped_working_tree_diff starts a diff for a given scope path, and when it
 * starts none. ScopeFixture holds a store, a state with a folder and a link into a second state,
 * and a working tree on disk. Its start() passes in a producer that records the
 * WorkingTreeDiffStart it is given and sends nothing. Tests change the fixture's members first
 * (states, filter, open_link, working tree) and then call start(), which reads them afresh each
 * time. The end of the last test checks two helpers on their own.
 */
#include "vossel/state/scoped_working_tree_diff.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "call_context.hpp"
#include "prefix_filter.hpp"
#include "tree_builder.hpp"
#include "vossel/state/link_list.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

struct ScopeFixture {
  vossel::testing::TempDir dir;
  // The initializer uses `dir`, so `dir` has to stay declared above this member; it is then also
  // destroyed after it.
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState second;  // the second side's state when it is not `state`
  WorkingTreeRepository repository;
  NodeId docs = 0, staged = 0, linked_sub = 0, link = 0;
  test::CallContext call;

  // Builds a state with staged, docs/new and the link lnk, and a linked state with the folder sub.
  // The working tree holds nothing but the empty mount folder lnk.
  ScopeFixture() {
    std::filesystem::create_directories(dir / "wt/lnk");
    repository.working_tree = dir / "wt";
    staged = run_on_pool(test::add_node(*state, *access, "staged", ROOT_NODE, true, node_flags::StagedAdd)).value();
    docs = run_on_pool(test::add_node(*state, *access, "docs", ROOT_NODE, false)).value();
    run_on_pool(test::add_node(*state, *access, "new", docs, true, node_flags::StagedAdd)).value();
    linked_sub = run_on_pool(test::add_node(*linked, *access, "sub", ROOT_NODE, false)).value();
    NodeAddress address{};
    address[0] = 0x11;
    link = run_on_pool(test::add_node(*state, *access, "lnk", ROOT_NODE, false, node_flags::Link, address, ROOT_NODE))
               .value();
    // Gives the same linked state for any repository and address. The lambda holds a pointer to
    // this fixture, so a copied or moved fixture would go on using the members of the old one.
    repository.open_link = [this](const RepositoryId&, const Hash32&) -> asio::awaitable<StateResult<OpenedLink>> {
      co_return OpenedLink{access, linked};
    };
  }

  // Starts the diff for `scope`; gives where the producer was asked to start
  // (none when no producer ran) or the error.
  StateResult<std::optional<WorkingTreeDiffStart>> start(const char* scope, std::uint16_t mode = 3,
                                                         LinkMountMode links = LinkMountMode::None) {
    // The producer writes through its own copy of this pointer, so the recorded start can be read
    // here however the producer is passed on.
    auto seen = std::make_shared<std::optional<WorkingTreeDiffStart>>();
    WorkingTreeProducer producer = [seen](WorkingTreeDiffStart s) -> StreamProducer {
      *seen = s;
      // Ends at once without sending an item, so the stream closes empty and only the recorded
      // start matters.
      return [](DiffSender) -> asio::awaitable<StateResult<void>> { co_return StateResult<void>{}; };
    };
    auto out = call.run([](ScopeFixture& s, const char* p, std::uint16_t m, LinkMountMode l,
                           WorkingTreeProducer prod) -> asio::awaitable<StateResult<bool>> {
      // The first side is always `state`. Setting `second` replaces the other side alone, which
      // lets a test give the two sides different trees.
      ScopedDiffSide side{s.state, s.access};
      ScopedDiffSide other{s.second ? s.second : s.state, s.access};
      auto stream = co_await open_scoped_working_tree_diff(s.repository, side, other, path::vossel_path_value_from_str(p),
                                                           m, 4, l, prod);
      if (!stream) co_return std::unexpected(std::move(stream).error());
      auto first = co_await recv_state_diff_item(*stream);
      auto finished = co_await finish_state_diff_stream(*stream);
      // True when no item came and the stream finished without an error. This is expected both
      // when a producer ran and when none was started.
      co_return !first && finished.has_value();
    }(*this, scope, mode, links, producer));
    if (!out) return std::unexpected(std::move(out).error());
    EXPECT_TRUE(*out);
    return *seen;
  }
};

TEST(ScopedWorkingTreeDiff, StartsAtTheScope) {
  ScopeFixture s;
  auto whole = s.start("");
  // The result is an optional inside an expected: the first test rules out an error, the second
  // makes sure that a producer ran.
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->first_node, ROOT_NODE);
  EXPECT_EQ((*whole)->prefix, 0u);

  auto docs = s.start("docs");
  ASSERT_TRUE(docs && *docs);
  EXPECT_EQ((*docs)->second_node, s.docs);
  EXPECT_EQ((*docs)->prefix, 0u);

  // Through a link whose mount is a directory on disk.
  auto through = s.start("lnk/sub");
  ASSERT_TRUE(through && *through);
  EXPECT_EQ((*through)->first_node, s.linked_sub);
  EXPECT_EQ((*through)->second.state, s.linked);
  // Counts the bytes of the scope above the linked state's root, with the slash: lnk/ is 4. It is
  // 0 while the scope stays in the outer state.
  EXPECT_EQ((*through)->prefix, 4u);

  // Without its mount folder the link is not entered. The diff starts at the link node in the
  // outer state and marks the disk side as missing.
  std::filesystem::remove(s.dir / "wt/lnk");
  auto missing = s.start("lnk/sub");
  ASSERT_TRUE(missing && *missing);
  EXPECT_EQ((*missing)->second_node, s.link);
  EXPECT_EQ((*missing)->second.state, s.state);
  EXPECT_EQ((*missing)->disk_kind, kWorkingTreeMissing);

  // This comes last because every later start on this fixture would fail.
  s.repository.working_tree.reset();
  auto no_tree = s.start("docs");
  ASSERT_FALSE(no_tree);
  EXPECT_EQ(no_tree.error().display(), "repository context has no working-tree path");
}

TEST(ScopedWorkingTreeDiff, FollowsTheScopeAsTheDiskAndEachStateHoldIt) {
  ScopeFixture s;
  NodeAddress to_linked{};
  to_linked[0] = 0x11;
  NodeAddress to_replaced{};
  to_replaced[0] = 0x44;
  run_on_pool(test::add_node(*s.state, *s.access, "Cased", ROOT_NODE, false, node_flags::Link, to_linked, ROOT_NODE))
      .value();
  const NodeId inner =
      run_on_pool(test::add_node(*s.state, *s.access, "Inner", s.docs, false, node_flags::Link, to_linked, ROOT_NODE))
          .value();
  const NodeId pair = run_on_pool(test::add_node(*s.state, *s.access, "pair", ROOT_NODE, false)).value();
  run_on_pool(test::add_node(*s.state, *s.access, "in", pair, false, node_flags::Link, to_linked, ROOT_NODE)).value();
  // In the second state the folder "pair" is itself a link.
  auto second = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  run_on_pool(test::add_node(*second, *s.access, "pair", ROOT_NODE, false, node_flags::Link, to_replaced, ROOT_NODE))
      .value();
  auto replaced = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  const NodeId replaced_in = run_on_pool(test::add_node(*replaced, *s.access, "in", ROOT_NODE, false)).value();
  const NodeId replaced_x = run_on_pool(test::add_node(*replaced, *s.access, "x", replaced_in, false)).value();
  s.repository.open_link = [&s, replaced](const RepositoryId&,
                                          const Hash32& address) -> asio::awaitable<StateResult<OpenedLink>> {
    // The first address byte selects the state: 0x44 opens `replaced`, and the links made with
    // 0x11 lead to the state that holds sub.
    co_return OpenedLink{s.access, address[0] == 0x44 ? replaced : s.linked};
  };
  std::filesystem::create_directories(s.dir / "wt/Cased");
  std::filesystem::create_directories(s.dir / "wt/pair/in");
  { std::ofstream(s.dir / "wt/docs") << "a file where the state has a folder"; }

  // A null `second` means that both sides use s.state. The prefix is 6 for Cased/ and 0 where no
  // link is entered. In the last row the second state's link is at pair, so the prefix is 5 for
  // pair/ and in/x is looked up in `replaced`, while the first side has no node to start from.
  const struct {
    const char* scope;
    SharedState second;
    NodeId first_node, second_node;
    SharedState second_state;
    std::uint32_t prefix;
    std::uint8_t disk_kind;
  } cases[] = {
      // The mount is probed as spelled, not case-folded.
      {"Cased/sub", nullptr, s.linked_sub, s.linked_sub, s.linked, 6, kWorkingTreeDirectory},
      // A file on disk above the mount: the mount is missing.
      {"docs/Inner/sub", nullptr, inner, inner, s.state, 0, kWorkingTreeMissing},
      // The second state meets its link before the first state's.
      {"pair/in/x", second, INVALID_NODE, replaced_x, replaced, 5, kWorkingTreeDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    // Set in every round, null included, so that no row inherits the second state of the one
    // before.
    s.second = c.second;
    auto started = s.start(c.scope);
    if (!started || !*started) {
      // error() may be called only when the expected holds no value, hence the choice. The loop
      // then goes on, so one bad row does not hide the others.
      ADD_FAILURE() << (started ? "no producer ran" : started.error().display());
      continue;
    }
    EXPECT_EQ((*started)->first_node, c.first_node);
    EXPECT_EQ((*started)->second_node, c.second_node);
    EXPECT_EQ((*started)->second.state, c.second_state);
    EXPECT_EQ((*started)->prefix, c.prefix);
    EXPECT_EQ((*started)->disk_kind, c.disk_kind);
  }
}

// Keeps the order of the mount paths, which is part of what the test compares.
std::vector<std::string> mount_texts(const WorkingTreeDiffStart& start) {
  std::vector<std::string> out;
  for (const auto& p : start.mount_paths) out.emplace_back(path::path_ref_as_str(p));
  return out;
}

TEST(ScopedWorkingTreeDiff, LinkMountsFollowTheLinkMode) {
  ScopeFixture s;
  NodeAddress address{};
  address[0] = 0x22;
  const NodeId inner =
      run_on_pool(test::add_node(*s.state, *s.access, "Inner", s.docs, false, node_flags::Link, address, ROOT_NODE))
          .value();
  // lnk is entered in the link list before docs/Inner, the order in which the States row expects
  // them back.
  for (const NodeId node : {s.link, inner}) {
    StateLink link;
    // The node number serves to make the two link ids differ.
    link.link_id[0] = static_cast<std::uint8_t>(node);
    link.local_node = node;
    ASSERT_TRUE(run_on_pool(add_state_link(*s.state, *s.access, link)));
  }
  // The scope is docs in every row. States gives both links by their full paths, even lnk, which
  // lies outside the scope. Nodes gives just the link below docs, with its path relative to the
  // scope.
  const struct {
    LinkMountMode mode;
    std::vector<std::string> mounts;
  } cases[] = {
      {LinkMountMode::States, {"lnk", "docs/Inner"}},
      {LinkMountMode::Nodes, {"Inner"}},
      {LinkMountMode::None, {}},
  };
  for (const auto& c : cases) {
    auto started = s.start("docs", 3, c.mode);
    ASSERT_TRUE(started && *started);
    EXPECT_EQ(mount_texts(**started), c.mounts) << static_cast<int>(c.mode);
  }
}

TEST(ScopedWorkingTreeDiff, AHeldBackScopeYieldsNothing) {
  ScopeFixture s;
  // Held back by the exclusion rules.
  s.repository.filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{}, std::vector<std::string>{"docs"});
  // new is a staged add, so this shows that an exclusion holds even for a changed node.
  auto excluded = s.start("docs/new");
  ASSERT_TRUE(excluded);
  // An empty optional in a successful result: no producer ran and nothing failed.
  EXPECT_FALSE(excluded->has_value());
  // Held back only by the inclusion rules: a changed node starts, an absent one does not.
  s.repository.filter =
      std::make_shared<test::PrefixFilter>(std::vector<std::string>{"elsewhere"}, std::vector<std::string>{});
  auto changed = s.start("docs/new");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->has_value());
  // Puts a staged file into the linked state, to show that the exception for changed nodes also
  // works when the scope leads through a link.
  run_on_pool(test::add_node(*s.linked, *s.access, "new", s.linked_sub, true, node_flags::StagedAdd)).value();
  auto changed_in_link = s.start("lnk/sub/new");
  ASSERT_TRUE(changed_in_link);
  EXPECT_TRUE(changed_in_link->has_value());
  auto absent = s.start("docs/absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Four starts leave two events, in the order of the calls; lnk/sub/new, which did start, is not
  // among them.
  EXPECT_EQ(test::path_events(s.call.events()),
            (std::vector<std::pair<int, std::string>>{{1, "docs/new"}, {0, "docs/absent"}}));

  // Whether the scope changed cannot be told when its reference state cannot
  // be opened: an error, not a held-back scope.
  StateHeader based{};
  based.base_state[0] = 0x5a;
  // The inclusion filter from above is still set, so docs/old is again held back unless it counts
  // as changed.
  s.state = std::make_shared<State>(based, Hash32{}, false);
  // The old id belonged to the state just replaced, so the folder needs a new one before it can
  // serve as a parent.
  s.docs = run_on_pool(test::add_node(*s.state, *s.access, "docs", ROOT_NODE, false)).value();
  // Unlike docs/new this node has no StagedAdd flag, so its flags alone do not mark it as changed.
  run_on_pool(test::add_node(*s.state, *s.access, "old", s.docs, true)).value();
  EXPECT_FALSE(s.start("docs/old"));

  test::PrefixFilter filter({"x"}, {"y"});
  FilterState pending;
  pending.inclusion_pending = 1;
  pending.exclusion_pending = 1;
  // With both rules pending the root is admitted, spelled as a dot or as the empty path, while z,
  // which is under neither x nor y, is not. With nothing pending the same z is admitted.
  EXPECT_TRUE(filter_pending_state_admits(filter, pending, ".", 3));
  EXPECT_TRUE(filter_pending_state_admits(filter, pending, "", 3));
  EXPECT_FALSE(filter_pending_state_admits(filter, pending, "z", 3));
  EXPECT_TRUE(filter_pending_state_admits(filter, FilterState{}, "z", 3));
  EXPECT_TRUE(checked_u32_with_context(7, "measuring the scoped path").has_value());
  // 2^33 does not fit in 32 bits and a plain cast would turn it into 0, so the helper has to
  // return an error that carries the given context.
  auto too_long = checked_u32_with_context(std::uint64_t{1} << 33, "measuring the scoped path");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is<error_set::Internal>());
  const auto& frame = too_long.error().trace().locations.back();
  ASSERT_TRUE(frame.context);
  EXPECT_EQ(*frame.context, "measuring the scoped path");
}

}  // namespace
}  // namespace vossel::state
