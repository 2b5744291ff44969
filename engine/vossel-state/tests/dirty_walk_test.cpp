/*
 * Runs the two dirty walks over small trees, one that lists dirty paths and one that splits
 * changes into nodes and paths for a commit, and checks what they report. The type of the output
 * argument decides which walk runs. Results are compared in the order the walk produced them, so
 * the order in which a tree is built is part of each expectation. The output is filled in place
 * and can be inspected even after a walk that failed.
 */
#include "vossel/state/dirty_walk.hpp"

#include <gtest/gtest.h>

#include "prefix_filter.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;
namespace nf = node_flags;

constexpr std::uint16_t kModFile = nf::File | nf::DirtyModify;

struct Tree {
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);

  // Children are prepended, so callers add them last to first.
  NodeId add(const char* name, NodeId parent, std::uint16_t flags, NodeId child = 0, NodeAddress address = {}) {
    // The builder takes the file kind as a bool of its own, so the File bit is split off here and
    // the remaining flags are passed without it.
    return run_on_pool(test::add_node(*state, *access, name, parent, (flags & nf::File) != 0,
                                      static_cast<std::uint16_t>(flags & ~nf::File), address, child))
        .value();
  }
  // Changes the record in the loaded block under its exclusive lock. Neither the block's dirty
  // mark nor the links of neighbouring nodes are touched, which is how a test plants an
  // inconsistent tree.
  void edit(NodeId id, const std::function<void(Node&)>& change) {
    auto block = run_on_pool(get_state_node_block(*state, *access, block_index_of(id))).value();
    std::unique_lock guard(block->lock);
    Node n = block->content.image.node(slot_of(id));
    change(n);
    block->content.image.set_node(slot_of(id), n);
  }
};

std::vector<std::string> texts(const std::vector<PathValue>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(path::path_ref_as_str(p));
  return out;
}

// A DirtyPathList selects collect_dirty_paths, and any other collector type goes to
// collect_commit_dirty_nodes.
template <class Collector>
StateResult<void> walk(Tree& t, Collector& out, DirtyWalkOptions options, DirtyWalkContext context = {},
                       NodeId start = ROOT_NODE) {
  return run_on_pool([](Tree& tr, Collector& o, DirtyWalkOptions opt, DirtyWalkContext ctx,
                        NodeId s) -> asio::awaitable<StateResult<void>> {
    // The path buffer is a local of the coroutine, so it lives in the frame until the awaited walk
    // has ended.
    PathPair path = path::new_vossel_path_buf(256);
    if constexpr (std::is_same_v<Collector, DirtyPathList>)
      co_return co_await collect_dirty_paths(*tr.state, *tr.access, ctx, path, o, s, opt);
    else
      co_return co_await collect_commit_dirty_nodes(*tr.state, *tr.access, ctx, path, o, s, opt);
  }(t, out, options, std::move(context), start));
}

// mod, clean, added/{x,y}, emptyadd, deleted/{z}, moved/{w}, plain/{v}, staged/{u}
struct EdgeTree : Tree {
  NodeId mod, added_y, moved, moved_w, plain_v, staged_u;
  EdgeTree() {
    NodeId staged = add("staged", ROOT_NODE, nf::Dirty | nf::Staged | 0x20);
    staged_u = add("u", staged, kModFile);
    NodeId plain = add("plain", ROOT_NODE, nf::Dirty);
    plain_v = add("v", plain, kModFile);
    moved = add("moved", ROOT_NODE, nf::DirtyMove);
    moved_w = add("w", moved, kModFile);
    NodeId deleted = add("deleted", ROOT_NODE, nf::DirtyDelete);
    add("z", deleted, nf::File | nf::DirtyDelete);
    add("emptyadd", ROOT_NODE, nf::DirtyAdd);
    NodeId added = add("added", ROOT_NODE, nf::DirtyAdd);
    added_y = add("y", added, kModFile);
    add("x", added, nf::File | nf::DirtyAdd);
    add("clean", ROOT_NODE, nf::File);
    mod = add("mod", ROOT_NODE, kModFile);
  }
};

TEST(DirtyWalk, ReportsWhatTheFlagsSay) {
  EdgeTree t;
  DirtyPathList all;
  ASSERT_TRUE(walk(t, all, {}));
  // The folders added and plain are passed through without being listed, and emptyadd stands for
  // itself since nothing below it could. The folders deleted and moved are listed as one path
  // each, so neither z nor w appears.
  EXPECT_EQ(texts(all.paths), (std::vector<std::string>{"mod", "added/x", "added/y", "emptyadd", "deleted", "moved",
                                                        "plain/v", "staged", "staged/u"}));
  DirtyPathList unstaged;
  // Skipping staged changes drops the path staged but not the walk into it: staged/u carries no
  // Staged flag and is still found.
  ASSERT_TRUE(walk(t, unstaged, {.skip_staged = true}));
  EXPECT_EQ(texts(unstaged.paths), (std::vector<std::string>{"mod", "added/x", "added/y", "emptyadd", "deleted",
                                                             "moved", "plain/v", "staged/u"}));

  CommitDirtySet commit;
  ASSERT_TRUE(walk(t, commit, {.skip_staged = true}));
  // Modified and moved nodes are given by id with their flags, while added and deleted ones go by
  // path. So y, a modified file in an added folder, is a node and its neighbour x is a path. The
  // file w below moved is listed here although the path list leaves it out.
  EXPECT_EQ(commit.nodes, (std::vector<CommitDirtyNode>{{t.mod, kModFile},
                                                         {t.added_y, kModFile},
                                                         {t.moved, nf::DirtyMove},
                                                         {t.moved_w, kModFile},
                                                         {t.plain_v, kModFile},
                                                         {t.staged_u, kModFile}}));
  EXPECT_EQ(texts(commit.paths), (std::vector<std::string>{"added/x", "emptyadd", "deleted"}));

  // A start node that is a file, and a root without children: nothing.
  DirtyPathList none;
  // Both walks write to the same list, so a path from either one would show in the check at the
  // end.
  ASSERT_TRUE(walk(t, none, {}, {}, t.mod));
  Tree empty;
  ASSERT_TRUE(walk(empty, none, {}));
  EXPECT_TRUE(none.paths.empty());
}

TEST(DirtyWalk, AppliesTheFilterUnlessBypassed) {
  Tree t;
  t.add("other2", ROOT_NODE, kModFile);
  t.add("other", ROOT_NODE, kModFile | nf::Staged);
  NodeId keep = t.add("keep", ROOT_NODE, nf::Dirty);
  t.add("tmp", keep, kModFile);
  t.add("a", keep, kModFile);
  DirtyWalkContext context;
  context.filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{"keep"}, std::vector<std::string>{"tmp"});

  DirtyPathList filtered;
  ASSERT_TRUE(walk(t, filtered, {}, context));
  // "other" changed (staged): only the exclusion rules can hold it back.
  EXPECT_EQ(texts(filtered.paths), (std::vector<std::string>{"keep/a", "other"}));
  DirtyPathList bypassed;
  // The context still holds the filter; here the option of the walk turns it off, not a setting of
  // the call.
  ASSERT_TRUE(walk(t, bypassed, {.filter_bypass = true}, context));
  EXPECT_EQ(texts(bypassed.paths), (std::vector<std::string>{"keep/a", "keep/tmp", "other", "other2"}));
}

TEST(DirtyWalk, FollowsLinksToDepthEight) {
  // A state whose link mounts the state itself: every level reports "f" and
  // the link, and the ninth link on the chain is reported but not entered.
  Tree t;
  NodeAddress self{};
  self[0] = 0xAB;
  t.add("lnk", ROOT_NODE, nf::Link | nf::DirtyModify, ROOT_NODE, self);
  t.add("f", ROOT_NODE, kModFile);
  DirtyWalkContext context;
  int opens = 0;
  context.open_link = [&t, &opens](const RepositoryId&, const Hash32& address) -> asio::awaitable<StateResult<OpenedLink>> {
    ++opens;
    // The first byte of the link's node address arrives as the first byte of the hash given to the
    // opener.
    EXPECT_EQ(address[0], 0xAB);
    co_return OpenedLink{t.access, t.state};
  };
  DirtyPathList list;
  ASSERT_TRUE(walk(t, list, {}, context));
  EXPECT_EQ(opens, 8);
  // Nine states are walked, the first one and eight opened through links, and each reports f and
  // lnk: 9 * 2 = 18. Index 16 is therefore the ninth f, below eight links, and index 17 the link
  // that is not entered.
  ASSERT_EQ(list.paths.size(), 18u);
  std::string deepest;
  for (int i = 0; i < 8; ++i) deepest += "lnk/";
  EXPECT_EQ(path::path_ref_as_str(list.paths[16]), deepest + "f");
  EXPECT_EQ(path::path_ref_as_str(list.paths[17]), deepest + "lnk");

  CommitDirtySet commit;
  ASSERT_TRUE(walk(t, commit, {}, context));
  EXPECT_EQ(commit.nodes.size(), 2u);  // depth 0 only; linked content goes by path
  // The eight linked levels give two paths each, 8 * 2 = 16.
  EXPECT_EQ(commit.paths.size(), 16u);
}

TEST(DirtyWalk, ALinkItCannotEnterFailsTheWalk) {
  // Without an opener the linked changes would be lost; what came before
  // the link stays collected.
  Tree t;
  t.add("lnk", ROOT_NODE, nf::Link | nf::DirtyModify);
  t.add("f", ROOT_NODE, kModFile);
  DirtyPathList list;
  auto out = walk(t, list, {});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("no way to open a linked repository"), std::string::npos);
  // The link is in the list because it is reported before the walk tries to enter it.
  EXPECT_EQ(texts(list.paths), (std::vector<std::string>{"f", "lnk"}));
}

TEST(DirtyWalk, BrokenHierarchiesFail) {
  {
    Tree t;
    NodeId b = t.add("b", ROOT_NODE, kModFile);
    NodeId a = t.add("a", ROOT_NODE, kModFile);
    // Since b was added first, the list reads a, b. Pointing b back to a closes a ring of siblings
    // that would never reach an end.
    t.edit(b, [a](Node& n) { n.sibling = a; });
    DirtyPathList list;
    auto out = walk(t, list, {});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<error_set::InvalidNodeHierarchy>());
  }
  {
    Tree t;
    NodeId a = t.add("a", ROOT_NODE, kModFile);
    t.edit(a, [](Node& n) { n.parent = 77; });
    DirtyPathList list;
    auto out = walk(t, list, {});
    ASSERT_FALSE(out);
    const auto* h = out.error().get_if<error_set::InvalidNodeHierarchy>();
    ASSERT_NE(h, nullptr);
    // The error carries the parent found in the damaged record.
    EXPECT_EQ(h->inner.actual_parent, 77u);
  }
}

}  // namespace
}  // namespace vossel::state
