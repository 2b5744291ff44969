/*
 * Tests how paths become nodes and nodes become paths, within one state and across links into
 * another. The fixture adds nodes straight to an in-memory state, and its opener resolves links
 * from the same store, so a linked state has to be stored before a path can cross into it. Later
 * tests damage parent links or use a tree that cannot be read, to fix which questions still get an
 * answer and which end in an error.
 */
#include "vossel/state/path_lookup.hpp"

#include <gtest/gtest.h>

#include "one_store_state.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

class PathLookupTest : public ::testing::Test, protected test::OneStoreState {
 protected:

  // A failed add is recorded and returns `INVALID_NODE`, so the test goes on with an id that names
  // no node.
  NodeId add(State& s, const std::string& name, NodeId parent, bool file, std::uint16_t flags = 0,
             NodeAddress address = {}, NodeId link_start = 0) {
    auto id = run_on_pool(test::add_node(s, *access, name, parent, file, flags, address, link_start));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(INVALID_NODE);
  }
  StateResult<NodeRef> find(const std::string& path) {
    return run_on_pool(find_node_by_path(*state, *access, path, opener));
  }

  // A linked state holding src/a.c, stored under its own repository id, and
  // the link address that pins it.
  struct Linked {
    RepositoryId repository{0x4c, 0x49, 0x4e, 0x4b};
    NodeId src = INVALID_NODE, a_c = INVALID_NODE;
    Hash32 state{};
    NodeAddress link_address{};
  };
  // Builds and stores the linked state under its own repository id. The link address is the
  // 32-byte state hash followed by the repository id from byte 32, so it can only be filled in
  // after `store_state` has returned the hash. The ids returned are valid in the linked state, not
  // in `state`.
  Linked store_linked_src_a_c() {
    Linked out;
    auto linked_access = local_store_access(access->store, out.repository);
    auto linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    out.src = run_on_pool(test::add_node(*linked, *linked_access, "src", 0, false)).value();
    out.a_c = run_on_pool(test::add_node(*linked, *linked_access, "a.c", out.src, true)).value();
    out.state = run_on_pool(store_state(*linked, *linked_access)).value();
    std::copy(out.state.begin(), out.state.end(), out.link_address.begin());
    std::copy(out.repository.begin(), out.repository.end(), out.link_address.begin() + 32);
    return out;
  }
};

TEST_F(PathLookupTest, LookupsFoldCaseAndPathsKeepStoredNames) {
  const NodeId docs = add(*state, "Docs", 0, false);
  const NodeId readme = add(*state, "readme.md", docs, true);
  EXPECT_EQ(find("").value().node, ROOT_NODE);
  EXPECT_EQ(find("docs/README.MD").value().node, readme);
  // A trailing slash does not count as another component.
  EXPECT_EQ(find("Docs/readme.md/").value().node, readme);
  EXPECT_EQ(find("docs").value().repository, kRepository);
  EXPECT_EQ(run_on_pool(get_state_node_path(*state, *access, readme)).value(), "Docs/readme.md");
  auto value = run_on_pool(get_state_node_path_value(*state, *access, readme)).value();
  // The path value carries two texts: the display form with stored names, and this case-folded
  // key.
  EXPECT_EQ(path::path_entry_as_str(value), "docs/readme.md");
  EXPECT_EQ(run_on_pool(get_state_node_path(*state, *access, ROOT_NODE)).value(), "");
  EXPECT_TRUE(run_on_pool(is_live_folder(*state, *access, docs)).value());
  EXPECT_FALSE(run_on_pool(is_live_folder(*state, *access, readme)).value());
  // Unlike path lookup, this comparison is exact: "Docs" matches and "docs" does not.
  EXPECT_TRUE(run_on_pool(node_name_equals(*state, *access, docs, "Docs")).value());
  EXPECT_FALSE(run_on_pool(node_name_equals(*state, *access, docs, "docs")).value());
}

TEST_F(PathLookupTest, MissingAndEngineFolderComponents) {
  const NodeId docs = add(*state, "docs", 0, false);
  add(*state, "file.txt", docs, true);
  // These two names only resemble the engine folder's names and must still be found, which shows
  // that the check is no plain prefix match.
  add(*state, ".vosselx", 0, true);
  add(*state, "vossel~", 0, true);
  // Letter case, trailing dots or spaces, a colon suffix and the short form with a digit all count
  // as the engine folder, at the top or deeper down. Such paths, and one that goes below a file,
  // end in NodeNotFound and not in a separate error.
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {"docs/nothing", false}, {"docs/file.txt/below", false}, {".vossel", false},  {".VOSSEL", false},
      {".vossel..", false},    {".vossel  ", false},           {".vossel:x", false}, {"VOSSEL~1", false},
      {".kvt", false},         {"docs/.Vossel/x", false},      {".vosselx", true},   {"vossel~", true},
  };
  for (const auto& c : cases) {
    auto ref = find(c.path);
    EXPECT_EQ(ref.has_value(), c.found) << c.path;
    if (!c.found && !ref) {
      EXPECT_TRUE(ref.error().is<error_set::NodeNotFound>()) << c.path;
    }
  }
}

TEST_F(PathLookupTest, LinksAreCrossedIntoTheLinkedState) {
  const Linked linked = store_linked_src_a_c();
  const RepositoryId& linked_repository = linked.repository;
  const NodeId a_c = linked.a_c;
  const Hash32& linked_address = linked.state;
  const NodeAddress& link_address = linked.link_address;
  // `ROOT_NODE` is where the linked state is entered, so "src/a.c" is looked up from its root.
  const NodeId lib = add(*state, "lib", 0, false, node_flags::Link, link_address, ROOT_NODE);

  auto inside = find("lib/src/a.c");
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_EQ(inside->node, a_c);
  EXPECT_EQ(inside->state, linked_address);
  EXPECT_EQ(inside->repository, linked_repository);
  // A link is crossed only when more components follow; a path ending at it names the link node in
  // the outer repository.
  auto at_link = find("lib");
  ASSERT_TRUE(at_link);
  EXPECT_EQ(at_link->node, lib);
  EXPECT_EQ(at_link->repository, kRepository);
  EXPECT_FALSE(find("lib/src/b.c"));
}

TEST_F(PathLookupTest, NodeRecordsAtAPathAreReadInTheStateThatHoldsThem) {
  const Linked linked = store_linked_src_a_c();
  const NodeId a_c = linked.a_c;
  add(*state, "lib", 0, false, node_flags::Link, linked.link_address, ROOT_NODE);
  // The outer state has a folder in the slot the linked file has.
  NodeId outer = add(*state, "other", 0, false);
  while (outer < a_c) outer = add(*state, "other" + std::to_string(outer), 0, false);
  ASSERT_EQ(outer, a_c);

  auto inside = run_on_pool(read_state_node_at_path(*state, *access, "lib/src/a.c", opener));
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_TRUE(inside->is_file());
  EXPECT_EQ(inside->parent, linked.src);
  auto here = run_on_pool(read_state_node_at_path(*state, *access, "OTHER", opener));
  ASSERT_TRUE(here) << here.error().display();
  EXPECT_FALSE(here->is_file());
  EXPECT_EQ(here->parent, ROOT_NODE);
  auto missing = run_on_pool(read_state_node_at_path(*state, *access, "lib/src/b.c", opener));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::NodeNotFound>());
}

// The empty folder stands for the root, and a folder relative to itself gives the empty path. A
// node outside the folder, or a folder that does not exist, gives no value, but the call still
// succeeds.
TEST_F(PathLookupTest, NodePathsRelativeToAFolder) {
  const NodeId docs = add(*state, "Docs", 0, false);
  const NodeId guide = add(*state, "Guide", docs, false);
  const NodeId page = add(*state, "Page.md", guide, true);
  const NodeId other = add(*state, "other", 0, true);
  struct Case {
    const char* folder;
    NodeId node;
    std::optional<std::string> display;
  } cases[] = {
      {"", page, "Docs/Guide/Page.md"}, {"docs", page, "Guide/Page.md"}, {"DOCS/guide", page, "Page.md"},
      {"docs/guide", guide, ""},        {"docs", other, std::nullopt},  {"nothing", page, std::nullopt},
      {"docs/.vossel", page, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = run_on_pool(relative_node_path_value(*state, *access, c.folder, c.node));
    ASSERT_TRUE(value) << c.folder << ": " << value.error().display();
    ASSERT_EQ(value->has_value(), c.display.has_value()) << c.folder;
    if (c.display) {
      EXPECT_EQ(path::path_ref_as_str(**value), *c.display) << c.folder;
    }
  }
  auto key = run_on_pool(relative_node_path_value(*state, *access, "docs", page)).value();
  ASSERT_TRUE(key);
  EXPECT_EQ(path::path_entry_as_str(*key), "guide/page.md");
}

TEST_F(PathLookupTest, ALinkChainIsBounded) {
  // A link whose linked state is the state that holds it: each step enters it again.
  add(*state, "loop", 0, false, node_flags::Link, {}, ROOT_NODE);
  // Ignores the requested address and hands back the same state, so the empty link address above
  // is never looked up.
  LinkOpener same = [this](const RepositoryId&, const Hash32&) -> asio::awaitable<StateResult<OpenedLink>> {
    co_return OpenedLink{access, state};
  };
  std::string deep = "loop";
  // Gives 13 components in all, which must run into the limit.
  for (int i = 0; i < 12; ++i) deep += "/loop";
  auto result = run_on_pool(find_node_by_path(*state, *access, deep, same));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<error_set::InvalidPath>()) << result.error().debug();
  std::string within = "loop";
  // One "loop" plus kMaxLinkDepth - 1 more makes exactly kMaxLinkDepth components, the longest
  // chain this test expects to succeed.
  for (int i = 0; i < kMaxLinkDepth - 1; ++i) within += "/loop";
  EXPECT_TRUE(run_on_pool(find_node_by_path(*state, *access, within, same)));
}

TEST_F(PathLookupTest, PathsThatNeedNoNodeReadAnswerWhenTheTreeCannotBeRead) {
  StateHeader header;
  header.tree[0] = 0x7E;  // names no record of the store
  auto unreadable = std::make_shared<State>(header, Hash32{}, false);
  struct Case {
    NodeId node;
    NodeId ancestor;
    std::optional<std::string> display;  // none: the walk ends without meeting the ancestor
  } cases[] = {
      {ROOT_NODE, ROOT_NODE, ""}, {7, 7, ""}, {INVALID_NODE, ROOT_NODE, std::nullopt}, {ROOT_NODE, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto pair = run_on_pool(build_node_path(*unreadable, *access, c.node, c.ancestor));
    ASSERT_TRUE(pair) << c.node << " below " << c.ancestor << ": " << pair.error().display();
    ASSERT_EQ(pair->has_value(), c.display.has_value()) << c.node << " below " << c.ancestor;
    if (c.display) {
      EXPECT_EQ((*pair)->display, *c.display);
    }
  }
  // Here the missing value becomes the empty path, so the result for `INVALID_NODE` looks the same
  // as for the root.
  for (NodeId node : {ROOT_NODE, INVALID_NODE}) {
    auto text = run_on_pool(get_state_node_path(*unreadable, *access, node));
    ASSERT_TRUE(text) << node << ": " << text.error().display();
    EXPECT_EQ(*text, "");
    auto value = run_on_pool(get_state_node_path_value(*unreadable, *access, node));
    ASSERT_TRUE(value) << node << ": " << value.error().display();
    EXPECT_EQ(path::path_ref_as_str(*value), "");
  }
  // A node that has to be read still reports the tree's failure.
  EXPECT_FALSE(run_on_pool(get_state_node_path(*unreadable, *access, 7)));
}

TEST_F(PathLookupTest, AParentChainThatNeverMeetsTheRootHasTheEmptyPath) {
  const NodeId a = add(*state, "a", 0, false);
  const NodeId b = add(*state, "b", a, true);
  {
    auto block = run_on_pool(get_state_node_block(*state, *access, 0)).value();
    std::unique_lock guard(block->lock);
    Node n = block->content.image.node(slot_of(a));
    // Cuts the chain above `a`. From `b` the root is never reached and the full path is empty, yet
    // the path of `b` below `a` still works, since that walk stops at `a` before it reads this
    // parent.
    n.parent = INVALID_NODE;
    block->content.image.set_node(slot_of(a), n);
  }
  EXPECT_EQ(run_on_pool(get_state_node_path(*state, *access, b)).value(), "");
  EXPECT_EQ(run_on_pool(build_node_path(*state, *access, b, a)).value()->display, "b");
}

TEST_F(PathLookupTest, LoopingParentChainsEndInAnError) {
  const NodeId a = add(*state, "a", 0, false);
  const NodeId b = add(*state, "b", a, false);
  {
    auto block = run_on_pool(get_state_node_block(*state, *access, 0)).value();
    // The inner scope ends this exclusive lock before the path is built, because that walk reads
    // nodes of the same block.
    std::unique_lock guard(block->lock);
    Node n = block->content.image.node(slot_of(a));
    // Now a and b are each other's parent. The walk has to notice this and fail; following parents
    // alone would never end.
    n.parent = b;
    block->content.image.set_node(slot_of(a), n);
  }
  auto looped = run_on_pool(get_state_node_path(*state, *access, b));
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().is<error_set::InvalidNodeHierarchy>());
}

}  // namespace
}  // namespace vossel::state
