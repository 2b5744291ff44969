/*
 * Builds one folder with a file "a" and two nodes named "b", one a staged add and one a staged
 * delete, then checks the order of the listed ids with staged deletes left out and put in.
 */
#include <gtest/gtest.h>

#include "diff_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/diff/child_listing.hpp"

namespace vossel::diff::test {
namespace {

TEST(ChildListing, StagedDeletesAreListedLastOnlyWhenAskedFor) {
  vossel::testing::TempDir dir;
  auto store = state::test::open_store(dir / "store");
  auto access = local_store_access(store, kRepository);
  auto s = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  using state::test::add_test_node;
  const NodeId folder = add_test_node(*s, *access, "d", ROOT_NODE, 0);
  const NodeId a = add_test_node(*s, *access, "a", folder, node_flags::File);
  const NodeId live = add_test_node(*s, *access, "b", folder, node_flags::File | node_flags::StagedAdd);
  // Attached after, so it comes first in the chain.
  const NodeId gone = add_test_node(*s, *access, "b", folder, node_flags::File | node_flags::StagedDelete);

  // Each call fills a fresh vector, and a failed listing is reported without stopping the test, so
  // the id comparison still runs.
  auto ids = [&](bool with_staged_deletes) {
    std::vector<ListedChild> out;
    auto r = state::test::run_on_pool(list_children_sorted_staged_last(*s, *access, folder, with_staged_deletes, out));
    EXPECT_TRUE(r) << r.error().display();
    std::vector<NodeId> listed;
    for (const auto& c : out) listed.push_back(c.id);
    return listed;
  };
  // Siblings are expected in name-hash order, not alphabetical, so the expected lists are picked
  // from the hashes at run time.
  const bool a_first = hash_node_name("a") < hash_node_name("b");
  const std::vector<NodeId> without = a_first ? std::vector<NodeId>{a, live} : std::vector<NodeId>{live, a};
  // Both "b" nodes share a hash, so last means after the live node of the same name: if "b" hashes
  // lower, gone still precedes a.
  const std::vector<NodeId> with = a_first ? std::vector<NodeId>{a, live, gone} : std::vector<NodeId>{live, gone, a};
  EXPECT_EQ(ids(false), without);
  EXPECT_EQ(ids(true), with);
}

}  // namespace
}  // namespace vossel::diff::test
