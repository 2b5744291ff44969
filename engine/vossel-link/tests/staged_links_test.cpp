/*
 * Checks how a staged change in a nested link is carried up a chain of three repositories: 1 links
 * to 2, and 2 links to 3. A link pins the hash of the state below it, so a change at the bottom
 * has to give every level above a new pin. The tests change a staged state through the fixture's
 * handle, run the update, then read the pins back from the staged states and from states reopened
 * by hash.
 */
#include "vossel/link/staged_links.hpp"

#include "link_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::link {
namespace {

using state::node_flags::File;
using state::node_flags::NoFlags;

class StagedLinks : public test::LinkFixture {
 protected:
  void SetUp() override {
    // Built from the inside out: a link needs the hash of its target, so repository 3 is stored
    // before 2, and 2 before 1.
    auto inner = fresh();
    test::add_test_node(*inner, *access_of(3), "a.txt", 0, File);
    inner_pin = store_of(*inner, *access_of(3));
    auto middle = fresh();
    middle_link = add_link(*middle, *access_of(2), "l", 0, 3, inner_pin);
    middle_pin = store_of(*middle, *access_of(2));
    root_current = fresh();
    root_link = add_link(*root_current, *access_of(1), "l", 0, 2, middle_pin);
    const state::Hash32 root_pin = store_of(*root_current, *access_of(1));
    // Current and staged start from the same stored hash, so a later difference between them comes
    // from the test or the update.
    root_current = reopen(*access_of(1), root_pin);
    root_staged = reopen(*access_of(1), root_pin);
    middle_staged = reopen(*access_of(2), middle_pin);
    inner_staged = reopen(*access_of(3), inner_pin);
  }
  // `inner_changed` flags only the innermost entry. The middle one is always passed as unchanged,
  // so its new pin has to result from the update itself.
  StagedLinkUpdate update(bool inner_changed, bool mark) {
    StagedLinkUpdate u;
    u.root_access = access_of(1);
    u.root_staged = root_staged;
    u.root_current = root_current;
    // Outer link first. An entry gives the staged state, its repository, the parent repository and
    // the link's node in that parent.
    u.opened = {{middle_staged, test::repo_id(2), test::repo_id(1), root_link, false},
                {inner_staged, test::repo_id(3), test::repo_id(2), middle_link, inner_changed}};
    // Captures the fixture, so the callback must not be used after the test has ended.
    u.open_access = [this](const RepositoryId& id) -> asio::awaitable<StateResult<std::shared_ptr<const state::StoreAccess>>> {
      co_return std::shared_ptr<const state::StoreAccess>(state::local_store_access(store, id));
    };
    u.mark = mark;
    return u;
  }
  state::Hash32 inner_pin{}, middle_pin{};
  NodeId middle_link = 0, root_link = 0;
  state::SharedState root_current, root_staged, middle_staged, inner_staged;
};

TEST_F(StagedLinks, NothingChangedTouchesNothing) {
  ASSERT_TRUE(test::run_on_pool(update_staged_link_nodes(update(false, true))));
  auto entry = test::run_on_pool(state::find_state_link(*root_staged, *access_of(1), test::repo_id(2), root_link)).value();
  // Marking was requested, yet the pin stays the same because no opened entry was flagged as
  // changed.
  EXPECT_EQ(entry.signature, middle_pin);
}

TEST_F(StagedLinks, ADeepChangeIsCarriedUpLevelByLevel) {
  // The new file exists only in the staged state here; reopening the inner state by its new pin
  // below shows that the update stored it.
  test::add_test_node(*inner_staged, *access_of(3), "b.txt", 0, File);
  vossel::testing::LogCapture log(base::kLogDebug, kLinkLogTarget);
  ASSERT_TRUE(test::run_on_pool(update_staged_link_nodes(update(true, true))));
  // The middle repository pins the inner one's new state ...
  auto middle_entry =
      test::run_on_pool(state::find_state_link(*middle_staged, *access_of(2), test::repo_id(3), middle_link)).value();
  EXPECT_NE(middle_entry.signature, inner_pin);
  auto inner_now = reopen(*access_of(3), middle_entry.signature);
  EXPECT_TRUE(test::run_on_pool(state::find_node_by_path(*inner_now, *access_of(3), "b.txt", {})));
  // ... and the root pins the middle one's new state, which holds that pin.
  auto root_entry =
      test::run_on_pool(state::find_state_link(*root_staged, *access_of(1), test::repo_id(2), root_link)).value();
  EXPECT_NE(root_entry.signature, middle_pin);
  auto middle_now = reopen(*access_of(2), root_entry.signature);
  // Reads the pin from the stored middle state, not the staged one: the middle state must be
  // stored after its own link was updated, or the root would pin a state with the old inner hash.
  EXPECT_EQ(test::run_on_pool(state::find_state_link(*middle_now, *access_of(2), test::repo_id(3), middle_link))
                .value()
                .signature,
            middle_entry.signature);
  auto node = test::run_on_pool(state::read_state_node(*root_staged, *access_of(1), root_link)).value();
  EXPECT_NE(node.flags & state::node_flags::Staged, 0);
  // One line per updated link: repository 3's in the middle state and repository 2's in the root.
  EXPECT_EQ(log.count("Updating link node hash: node="), 2u);
  EXPECT_TRUE(log.contains(base::kLogDebug, "Setting link parent to " + state::hex_lower(middle_pin)));
}

TEST_F(StagedLinks, UnstagingDoesNotMark) {
  test::add_test_node(*inner_staged, *access_of(3), "c.txt", 0, File);
  ASSERT_TRUE(test::run_on_pool(update_staged_link_nodes(update(true, false))));
  auto node = test::run_on_pool(state::read_state_node(*root_staged, *access_of(1), root_link)).value();
  // The inner state did change, as in the test above; only `mark` = false keeps the flag off the
  // root's link.
  EXPECT_EQ(node.flags & state::node_flags::Staged, 0);
}

}  // namespace
}  // namespace vossel::link
