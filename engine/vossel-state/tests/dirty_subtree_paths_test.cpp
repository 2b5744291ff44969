/*
 * Builds small state trees in a temporary store and checks which paths the dirty subtree
 * collection returns for a given start node. SubtreeTree owns the store, the state and the call,
 * and its records can be damaged in place to provoke failures. Collection runs either straight
 * over the loaded state or through the link opener, which hands out that same state again, so a
 * link in the tree leads back into it and only the level limit ends the walk.
 */
#include "vossel/state/dirty_subtree_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "call_context.hpp"
#include "prefix_filter.hpp"
#include "tree_builder.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
namespace nf = node_flags;

constexpr std::uint16_t kSubtreeModFile = nf::File | nf::DirtyModify;
constexpr std::uint16_t kAddFile = nf::File | nf::DirtyAdd;

// Declaration order matters: access opens its store under dir, so dir has to be constructed first
// and is destroyed last.
struct SubtreeTree {
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  test::CallContext call;
  int opens = 0;

  // Children are prepended: callers add them last to first.
  NodeId add(const char* name, NodeId parent, std::uint16_t flags, NodeId child = 0, NodeAddress address = {}) {
    return test::add_test_node(*state, *access, name, parent, flags, address, child);
  }
  void edit(NodeId id, const std::function<void(Node&)>& change) { test::poke_test_node(*state, *access, id, change); }
  // Every link of these tests designates this same state.
  DirtyWalkContext context(std::shared_ptr<const RepositoryFilter> filter = admit_all_filter()) {
    DirtyWalkContext c;
    c.filter = std::move(filter);
    // Captures this, so a context must not outlive its tree. Repository and hash are ignored, and
    // the state handed out is the live one with its edits, not a stored copy.
    c.open_link = [this](const RepositoryId&, const Hash32&) -> asio::awaitable<StateResult<OpenedLink>> {
      ++opens;
      co_return OpenedLink{access, state};
    };
    return c;
  }
  StateResult<std::vector<std::string>> collect(NodeId start, const char* path, const DirtyWalkContext& c,
                                                bool through_snapshot = false) {
    auto got = call.run([](SubtreeTree& t, NodeId s, PathValue p, const DirtyWalkContext& ctx,
                           bool reload) -> asio::awaitable<StateResult<std::vector<PathValue>>> {
      // This entry is given no state and gets one through ctx.open_link, which adds one to opens.
      // It starts at level 0 and the in-state call at 1, so both count links alike once the state
      // is open.
      if (reload) co_return co_await collect_dirty_subtree_paths(ctx, kRepository, Hash32{}, s, p, 0);
      co_return co_await collect_dirty_subtree_paths_in_state(*t.state, *t.access, ctx, s, p, 1);
    }(*this, start, path::vossel_path_value_from_str(path), c, through_snapshot));
    if (!got) return std::unexpected(std::move(got).error());
    std::vector<std::string> out;
    for (const auto& v : *got) out.emplace_back(path::path_ref_as_str(v));
    return out;
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DirtySubtreePaths, ReportsWhatTheFlagsSay) {
  SubtreeTree t;
  NodeId clean = t.add("clean", ROOT_NODE, nf::NoFlags);
  t.add("c", clean, kSubtreeModFile);  // below a clean folder: never entered
  // Seen from the root, this folder is reported as one path and z stays out; the walk that starts
  // here lists z instead.
  NodeId deleted = t.add("deleted", ROOT_NODE, nf::DirtyDelete);
  t.add("z", deleted, nf::File | nf::DirtyDelete);
  // With Staged, the walk from the root reports this folder and its file, while the unstaged
  // folder added yields only its files.
  NodeId staged_add = t.add("stagedadd", ROOT_NODE, nf::DirtyAdd | nf::Staged);
  t.add("s", staged_add, kAddFile);
  NodeId empty_add = t.add("emptyadd", ROOT_NODE, nf::DirtyAdd);
  NodeId added = t.add("added", ROOT_NODE, nf::DirtyAdd);
  t.add("y", added, kAddFile);
  t.add("x", added, kAddFile);
  NodeId d = t.add("d", ROOT_NODE, nf::Dirty);
  t.add("b", d, nf::File);
  t.add("a", d, kSubtreeModFile);

  struct Case {
    const char* name;
    NodeId start;
    const char* path;
    std::vector<std::string> expected;
  };
  // Building this table also adds solo to the tree. The walks start after the whole table exists,
  // so the root case has to expect solo as well.
  const Case cases[] = {
      {"dirty folder: the dirty file only", d, "d", {"d/a"}},
      {"unstaged added folder: its files, not itself", added, "added", {"added/x", "added/y"}},
      {"empty added folder as start: itself", empty_add, "emptyadd", {"emptyadd"}},
      {"staged added folder as start: its content", staged_add, "stagedadd", {"stagedadd/s"}},
      {"deleted folder as start: its content", deleted, "deleted", {"deleted/z"}},
      {"a file as start: nothing", t.add("solo", ROOT_NODE, kSubtreeModFile), "solo", {}},
      {"the root",
       ROOT_NODE,
       "",
       {"added/x", "added/y", "d/a", "deleted", "emptyadd", "solo", "stagedadd", "stagedadd/s"}},
  };
  for (const Case& c : cases) {
    auto got = t.collect(c.start, c.path, t.context());
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(sorted(*got), sorted(c.expected)) << c.name;
  }
}

TEST(DirtySubtreePaths, AnEmptyRootIsNeverReportedItself) {
  SubtreeTree t;
  // The same flag makes the empty folder emptyadd report itself, but the root has only the empty
  // path to report.
  t.edit(ROOT_NODE, [](Node& n) { n.flags = nf::DirtyAdd; });
  auto got = t.collect(ROOT_NODE, "", t.context());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->empty());
}

TEST(DirtySubtreePaths, FollowsLinksUntilTheEighthLevel) {
  // The link designates the state it lies in, so every level repeats "f".
  SubtreeTree t;
  NodeAddress self{};
  self[0] = 0xAB;
  NodeId link = t.add("lnk", ROOT_NODE, nf::Link | nf::DirtyModify, ROOT_NODE, self);
  t.add("f", ROOT_NODE, kSubtreeModFile);

  auto got = t.collect(ROOT_NODE, "", t.context(), true);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(t.opens, 8);  // the snapshot, then links at levels 1 to 7
  // The first state gives f and each of the seven opened links one more, 1 + 7 = 8; the links
  // themselves are not in the list.
  ASSERT_EQ(got->size(), 8u);
  std::string deepest;
  for (int i = 0; i < 7; ++i) deepest += "lnk/";
  EXPECT_EQ(got->front(), "f");
  EXPECT_EQ(got->back(), deepest + "f");

  // Starting at the link itself enters the linked state.
  t.opens = 0;
  auto from_link = t.collect(link, "lnk", t.context());
  ASSERT_TRUE(from_link) << from_link.error().display();
  ASSERT_FALSE(from_link->empty());
  EXPECT_EQ(from_link->front(), "lnk/f");
  // The in-state call begins at level 1 and entering lnk uses that level up, so the results run
  // from one to seven link folders: seven paths, and no plain f.
  EXPECT_EQ(from_link->size(), 7u);

  // f comes before the link among the children, yet the caller gets only the error: this
  // collection returns no partial list.
  DirtyWalkContext no_opener = t.context();
  no_opener.open_link = nullptr;
  auto refused = t.collect(ROOT_NODE, "", no_opener);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("no way to open a linked repository"), std::string::npos);
}

TEST(DirtySubtreePaths, AppliesTheFilterUnlessTheCallBypassesIt) {
  SubtreeTree t;
  t.add("other2", ROOT_NODE, kSubtreeModFile);
  t.add("other", ROOT_NODE, kSubtreeModFile | nf::Staged);  // staged: changed
  NodeId keep = t.add("keep", ROOT_NODE, nf::Dirty);
  t.add("tmp", keep, kSubtreeModFile);
  t.add("a", keep, kSubtreeModFile);
  // The first list lets the keep subtree through, the second holds tmp back even inside it, so
  // keep/a passes and keep/tmp does not.
  auto filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{"keep"}, std::vector<std::string>{"tmp"});

  auto filtered = t.collect(ROOT_NODE, "", t.context(filter));
  ASSERT_TRUE(filtered) << filtered.error().display();
  // "other" changed, so only the exclusion rules could hold it back;
  // "other2" did not.
  EXPECT_EQ(sorted(*filtered), (std::vector<std::string>{"keep/a", "other"}));

  // The bypass belongs to the call, while the filter stays in the walk context. It remains set for
  // later walks of this tree.
  t.call.context->filter_bypass = true;
  auto bypassed = t.collect(ROOT_NODE, "", t.context(filter));
  ASSERT_TRUE(bypassed) << bypassed.error().display();
  EXPECT_EQ(sorted(*bypassed), (std::vector<std::string>{"keep/a", "keep/tmp", "other", "other2"}));
}

TEST(DirtySubtreePaths, AStartFolderTheFilterHoldsBackIsReportedOnlyWhenChanged) {
  SubtreeTree t;
  // An empty added folder like this reports itself when no filter applies. The filter admits only
  // keep, and out2 still comes through because Staged makes it count as changed; the exclusion
  // list is empty, so it plays no part.
  NodeId unchanged = t.add("out1", ROOT_NODE, nf::DirtyAdd);
  NodeId changed = t.add("out2", ROOT_NODE, nf::DirtyAdd | nf::Staged);
  auto filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{"keep"}, std::vector<std::string>{});
  auto got_unchanged = t.collect(unchanged, "out1", t.context(filter));
  auto got_changed = t.collect(changed, "out2", t.context(filter));
  ASSERT_TRUE(got_unchanged && got_changed);
  EXPECT_TRUE(got_unchanged->empty());
  EXPECT_EQ(*got_changed, (std::vector<std::string>{"out2"}));
}

TEST(DirtySubtreePaths, ABrokenChildListingFailsWithItsContext) {
  SubtreeTree t;
  NodeId d = t.add("d", ROOT_NODE, nf::Dirty);
  NodeId a = t.add("a", d, kSubtreeModFile);
  // The folder d still lists a as its child, but a now names another parent, and the walk compares
  // the two.
  t.edit(a, [](Node& n) { n.parent = 77; });
  auto got = t.collect(d, "d", t.context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<error_set::InvalidNodeHierarchy>());
  EXPECT_NE(got.error().debug().find("Failed to get children for dirty path collection"), std::string::npos);

  // A start folder whose own record cannot be read cannot be listed either.
  auto unreadable = t.collect(make_node_id(5000, 0), "gone", t.context());
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().debug().find("Failed to get children for dirty path collection"), std::string::npos)
      << unreadable.error().debug();
}

// A damaged tree that lists the start folder below its own child loops: the
// walk fails instead of collecting for ever.
TEST(DirtySubtreePaths, AStartFolderListedBelowItselfFailsTheWalk) {
  SubtreeTree t;
  NodeId d = t.add("d", ROOT_NODE, nf::Dirty);
  NodeId e = t.add("e", d, nf::Dirty);
  t.add("a", e, kSubtreeModFile);
  t.edit(e, [&](Node& n) { n.child = d; });
  // The parent of d has to agree with the new listing below e. Otherwise the mismatch of parents,
  // as in the test above, would already fail the walk and the loop d, e, d would go untested.
  t.edit(d, [&](Node& n) { n.parent = e; });
  auto got = t.collect(d, "d", t.context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<error_set::InvalidNodeHierarchy>()) << got.error().debug();
}

}  // namespace
}  // namespace vossel::state
