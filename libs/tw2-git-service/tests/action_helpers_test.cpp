/*
 * Tests the listing order and the on-demand loading of state slices. The order tests sort indices
 * with the comparison under test and compare the resulting names. The loading test runs against a
 * real temporary repository, then against a folder without one, to tell stored slices from freshly
 * loaded ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "service_fixture.hpp"
#include "tw2/git_service/action_helpers.hpp"

namespace tw2::git_service::test {
namespace {

std::vector<std::string> sorted_names(std::vector<TreeNode> nodes, std::string_view column, bool ascending) {
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), 0);
  // The stable sort leaves nodes that compare equal in input order, which the size case below
  // relies on.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_nodes_for_listing(column, ascending, nodes, a, b);
  });
  std::vector<std::string> out;
  for (const TreeNode& n : collect_listed_nodes(nodes, order)) out.push_back(n.name);
  return out;
}

TreeNode listed(std::string path, std::optional<std::uint64_t> size, std::optional<std::uint64_t> mtime) {
  TreeNode n;
  n.path = path;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so "top" is its own name.
  n.name = path.substr(path.rfind('/') + 1);
  n.size = size;
  n.mtime = mtime;
  return n;
}

TEST(ListingOrder, ColumnsAndDirections) {
  const std::vector<TreeNode> nodes = {listed("b/Zed", 5, 30), listed("Assets/one", std::nullopt, std::nullopt),
                                       listed("assets/Two", 5, 10), listed("top", 1, 20)};
  // A missing time sorts before 10, 20 and 30, and goes last when descending.
  EXPECT_EQ(sorted_names(nodes, "modified", true), (std::vector<std::string>{"one", "Two", "top", "Zed"}));
  EXPECT_EQ(sorted_names(nodes, "modified", false), (std::vector<std::string>{"Zed", "top", "Two", "one"}));
  // Zed and Two both have size 5 and come out in input order, not by name.
  EXPECT_EQ(sorted_names(nodes, "size", true), (std::vector<std::string>{"one", "top", "Zed", "Two"}));
  EXPECT_EQ(sorted_names(nodes, "location", true), (std::vector<std::string>{"top", "one", "Two", "Zed"}));
  // Case is ignored: byte order would put "Two" and "Zed" ahead of "one".
  EXPECT_EQ(sorted_names(nodes, "name", true), (std::vector<std::string>{"one", "top", "Two", "Zed"}));
  // An empty column sorts by name.
  EXPECT_EQ(sorted_names(nodes, "", false), (std::vector<std::string>{"Zed", "Two", "top", "one"}));

  std::vector<ListedNodePair> pairs = {{listed("a", 1, 1), ListedOverride{9, std::nullopt, {}}},
                                       {listed("b", 5, 1), std::nullopt}};
  // The override's size 9 replaces the node's 1, so the first pair sorts after the second with its
  // 5.
  EXPECT_FALSE(compare_node_pairs_for_listing("size", true, pairs, 0, 1));
  EXPECT_TRUE(compare_node_pairs_for_listing("size", true, pairs, 1, 0));
  // The override text "0 first" sorts before "a", which the plain name "b" would not.
  pairs[1].second = ListedOverride{std::nullopt, std::nullopt, {"0 first", std::nullopt}};
  EXPECT_TRUE(compare_node_pairs_for_listing("name", true, pairs, 1, 0));
}

TEST(StateOnDemand, LoadsOnceAndServesTheStoredSlice) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "new.txt", "n");
  auto service = make_service(repo);
  auto changes = get_or_load_changes_state(*service);
  ASSERT_TRUE(changes) << changes.error().display();
  EXPECT_EQ(changes_listed_paths(*changes), (std::set<std::string>{"new.txt"}));
  EXPECT_TRUE(ensure_changes_loaded(*service));
  auto loaded_tree = get_or_load_tree(*service);
  ASSERT_TRUE(loaded_tree);
  EXPECT_TRUE(arena_tree_lookup_path(*loaded_tree, "README.md"));

  // Stored slices are served without git: a service over a plain folder would fail to load.
  auto broken = make_service(tmp.path() / "nothing");
  // Must fail before the slice is stored, so that the later success can only come from that slice.
  EXPECT_FALSE(get_or_load_changes_state(*broken));
  broken->state().changes.update_if_changed(*changes);
  EXPECT_TRUE(get_or_load_changes_state(*broken));

  const std::string head = git_line(repo, {"rev-parse", "HEAD"});
  auto files = commit_changed_files(*service, head);
  // ASSERT rather than EXPECT, because files is dereferenced next.
  ASSERT_TRUE(files);
  // new.txt is written but never committed, so the one file listed for HEAD comes from make_repo.
  ASSERT_EQ(files->size(), 1u);
  auto plan = moved_submodules_since(*service, "HEAD", true);  // no .gitmodules: nothing to plan
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->entries.empty());
}

}  // namespace
}  // namespace tw2::git_service::test
