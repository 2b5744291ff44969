#include "vossel/state/subtree_expansion.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "call_context.hpp"
#include "prefix_filter.hpp"
#include "tree_builder.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

// top/{a, b/{c}, d, tmp/{x}} in child-list order; `staged` nodes carry Staged.
struct Fixture {
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  std::shared_ptr<ChangeRepository> repository = [this] {
    auto r = std::make_shared<ChangeRepository>();
    r->access = access;
    return r;
  }();
  NodeId top = 0, a = 0, b = 0, c = 0, d = 0, tmp = 0;

  explicit Fixture(bool with_tmp = false, std::uint16_t a_flags = 0, std::uint32_t d_ext = 0) {
    auto add = [&](const char* name, NodeId parent, bool file, std::uint16_t extra = 0) {
      return run_on_pool(test::add_node(*state, *access, name, parent, file, extra)).value();
    };
    top = add("top", ROOT_NODE, false);
    if (with_tmp) {
      tmp = add("tmp", top, false);
      add("x", tmp, true);
    }
    d = add("d", top, true);
    if (d_ext != 0) {
      auto block = run_on_pool(get_state_node_block(*state, *access, block_index_of(d))).value();
      std::unique_lock guard(block->lock);
      Node n = block->content.image.node(slot_of(d));
      n.ext_flags = d_ext;
      block->content.image.set_node(slot_of(d), n);
    }
    b = add("b", top, false);
    c = add("c", b, true);
    a = add("a", top, true, a_flags);
  }

  NodeChangeState side(NodeId node, const char* path = "top") const {
    NodeChangeState s;
    s.mapping = {repository, state, path::vossel_path_value_from_str(path), node};
    return s;
  }
};

struct Expanded {
  StateResult<ChangeList> changes;
  std::vector<std::pair<int, std::string>> events;
  std::size_t permits_left = 0;
};

Expanded expand(const Fixture& f, std::uint16_t action, std::size_t permits, std::uint16_t mode = 3,
                NodeId folder = INVALID_NODE, bool skip_marked = false) {
  if (folder == INVALID_NODE) folder = f.top;
  NodeChangeState with = f.side(folder);
  NodeChangeState without = f.side(INVALID_NODE);
  const bool del = action == change_action::Delete;
  auto e = init_subtree_expansion(del ? with : without, del ? without : with, action, {}, mode, FilterState{},
                                  skip_marked);
  auto budget = SubtreeTaskBudget::create(permits);
  e.budget = budget;
  test::CallContext call;
  auto result = call.run([](SubtreeExpansion ex) -> asio::awaitable<StateResult<ChangeList>> {
    StreamProducer producer = [ex = std::move(ex)](DiffSender sender) mutable -> asio::awaitable<StateResult<void>> {
      ex.sender = std::move(sender);
      co_return co_await expand_subtree_changes(std::move(ex));
    };
    auto stream = co_await spawn_state_stream_producer(std::move(producer));
    co_return co_await collect_state_diff_stream(stream);
  }(std::move(e)));
  return {std::move(result), test::path_events(call.events()), budget->available()};
}

std::vector<std::string> paths(const ChangeList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.emplace_back(path::path_ref_as_str(c.content_side().mapping.path));
  return out;
}

TEST(SubtreeExpansion, WalksInPreOrderWithoutAPermit) {
  Fixture f;
  for (auto action : {change_action::Delete, change_action::Add}) {
    auto out = expand(f, action, 0);
    ASSERT_TRUE(out.changes) << out.changes.error().display();
    EXPECT_EQ(paths(*out.changes), (std::vector<std::string>{"top/a", "top/b", "top/b/c", "top/d"}));
    for (const auto& c : *out.changes) {
      const NodeChangeState& child = action == change_action::Delete ? c.from : c.to;
      const NodeChangeState& other = action == change_action::Delete ? c.to : c.from;
      EXPECT_EQ(c.action, action);
      EXPECT_NE(child.mapping.node, INVALID_NODE);
      EXPECT_EQ(other.mapping.node, INVALID_NODE);
      EXPECT_EQ(other.address, NodeAddress{});
      EXPECT_EQ(path::path_ref_as_str(other.mapping.path), path::path_ref_as_str(child.mapping.path));
    }
  }
}

TEST(SubtreeExpansion, HandsSubfoldersToSubTasksWithAPermit) {
  Fixture f;
  auto out = expand(f, change_action::Delete, 1);
  ASSERT_TRUE(out.changes) << out.changes.error().display();
  auto got = paths(*out.changes);
  auto pos = [&](const char* p) { return std::find(got.begin(), got.end(), p) - got.begin(); };
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "top/a");
  EXPECT_LT(pos("top/b"), pos("top/b/c"));
  EXPECT_LT(pos("top/b"), pos("top/d"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"top/a", "top/b", "top/b/c", "top/d"}));
}

TEST(SubtreeExpansion, SubTasksFilterInTheCallAndReturnTheirPermits) {
  // tmp and b go to sub-tasks; x, held back inside tmp, is announced to the call.
  Fixture f(true);
  f.repository->filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{}, std::vector<std::string>{"x"});
  auto out = expand(f, change_action::Delete, 4);
  ASSERT_TRUE(out.changes) << out.changes.error().display();
  auto got = paths(*out.changes);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"top/a", "top/b", "top/b/c", "top/d", "top/tmp"}));
  EXPECT_EQ(out.events, (std::vector<std::pair<int, std::string>>{{1, "top/tmp/x"}}));
  EXPECT_EQ(out.permits_left, 4u);
}

TEST(SubtreeExpansion, SendsNothingBelowFilesEmptyFoldersAndUnreadableDeletes) {
  Fixture f;
  struct Case {
    const char* name;
    std::uint16_t action;
    NodeId folder;
    bool ok;
  };
  const NodeId unreadable = make_node_id(40, 1);
  const NodeId empty = run_on_pool(test::add_node(*f.state, *f.access, "empty", ROOT_NODE, false)).value();
  for (const auto& c : std::vector<Case>{{"added file", change_action::Add, f.a, true},
                                         {"added empty folder", change_action::Add, empty, true},
                                         {"unreadable delete", change_action::Delete, unreadable, true},
                                         {"unreadable add", change_action::Add, unreadable, false},
                                         {"a keep", change_action::Keep, f.top, true}}) {
    auto out = expand(f, c.action, 0, 3, c.folder);
    EXPECT_EQ(out.changes.has_value(), c.ok) << c.name;
    if (out.changes) {
      EXPECT_TRUE(out.changes->empty()) << c.name;
    }
  }
}

TEST(SubtreeExpansion, FiltersChildrenAndSkipsMarkedOnes) {
  {
    Fixture f(true);
    f.repository->filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{}, std::vector<std::string>{"tmp"});
    auto out = expand(f, change_action::Delete, 0);
    ASSERT_TRUE(out.changes);
    EXPECT_EQ(paths(*out.changes), (std::vector<std::string>{"top/a", "top/b", "top/b/c", "top/d"}));
    EXPECT_EQ(out.events, (std::vector<std::pair<int, std::string>>{{1, "top/tmp"}}));
  }
  {
    // Only "top/b" is included; with the inclusion rules set aside (mode 9)
    // a changed (staged) child passes and an unchanged one is held back.
    Fixture f(false, node_flags::Staged);
    f.repository->filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{"top/b"}, std::vector<std::string>{});
    auto out = expand(f, change_action::Delete, 0, 9);
    ASSERT_TRUE(out.changes);
    EXPECT_EQ(paths(*out.changes), (std::vector<std::string>{"top/a", "top/b", "top/b/c"}));
    EXPECT_EQ(out.events, (std::vector<std::pair<int, std::string>>{{0, "top/d"}}));
  }
  {
    Fixture f(false, 0, 0x2);
    auto skipped = expand(f, change_action::Delete, 0, 3, INVALID_NODE, true);
    ASSERT_TRUE(skipped.changes);
    EXPECT_EQ(paths(*skipped.changes), (std::vector<std::string>{"top/a", "top/b", "top/b/c"}));
    auto kept = expand(f, change_action::Delete, 0, 3, INVALID_NODE, false);
    ASSERT_TRUE(kept.changes);
    EXPECT_EQ(kept.changes->size(), 4u);
  }
}

TEST(SubtreeExpansion, EndsWhenTheConsumerGoes) {
  Fixture f;
  auto seen = std::make_shared<std::optional<StateResult<void>>>();
  NodeChangeState with = f.side(f.top);
  auto e = init_subtree_expansion(with, f.side(INVALID_NODE), change_action::Delete, {}, 3, FilterState{}, false);
  e.budget = SubtreeTaskBudget::create(1);
  test::CallContext call;
  call.run([](SubtreeExpansion ex, std::shared_ptr<std::optional<StateResult<void>>> out) -> asio::awaitable<void> {
    StreamProducer producer = [ex = std::move(ex), out](DiffSender sender) mutable -> asio::awaitable<StateResult<void>> {
      ex.sender = std::move(sender);
      auto result = co_await expand_subtree_changes(std::move(ex));
      out->emplace(result);
      co_return result;
    };
    auto stream = co_await spawn_state_stream_producer(std::move(producer), 1);
    auto first = co_await recv_state_diff_item(stream);
    (void)first;
    co_await close_state_diff_stream(stream);
  }(std::move(e), seen));
  ASSERT_TRUE(seen->has_value());
  ASSERT_FALSE(**seen);
  EXPECT_EQ((**seen).error().display(), "Diff receiver dropped");
  EXPECT_EQ(change_flags_from_node_flags(node_flags::StagedMergeMine | node_flags::Dirty),
            change_flags::ConflictMine | change_flags::Merge | change_flags::Staged | change_flags::Dirty);
}

}  // namespace
}  // namespace vossel::state
