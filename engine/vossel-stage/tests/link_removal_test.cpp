/*
 * Checks that removing a link's entry empties the state's link list, that the call also succeeds
 * for a file, and that removing the same entry twice fails.
 */
#include "vossel/stage/link_removal.hpp"

#include <gtest/gtest.h>

#include "staging_tree_fixture.hpp"
#include "vossel/state/link_list.hpp"

namespace vossel::stage {
namespace {

class LinkRemovalTest : public test::StagingTreeFixture {};

TEST_F(LinkRemovalTest, TheLinksEntryGoesAndOtherNodesHaveNone) {
  state::StateLink entry;
  // The link id is the 16 bytes of lib's address from byte 32 on; the entry has to agree with the
  // node to be found.
  std::copy_n(node(lib).address.begin() + 32, 16, entry.link_id.begin());
  entry.local_node = lib;
  ASSERT_TRUE(run(state::add_state_link(*state, *access, entry)));

  ASSERT_TRUE(run(remove_link_for_kind_change(*state, *access, f1)));
  auto removed = run(remove_link_for_kind_change(*state, *access, lib));
  ASSERT_TRUE(removed) << removed.error().display();
  auto links = run(state::get_state_data(*state, *access));
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  // A second removal finds no entry: the list and the tree disagree.
  EXPECT_FALSE(run(remove_link_for_kind_change(*state, *access, lib)));
}

}  // namespace
}  // namespace vossel::stage
