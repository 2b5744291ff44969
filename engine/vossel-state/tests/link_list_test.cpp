/*
 * Checks the byte formats of the link list and the link merge state, and the edits made to a
 * state's links. The format tests work on plain byte vectors. The fixture's tests begin with a
 * state that was stored and opened again from its header, so its list is in the store and not yet
 * in memory. An edit then marks the state dirty, and store_state writes the new list and gives the
 * address from which the tests reopen it.
 */
#include "vossel/state/link_list.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

// Sets just the first byte of each id, which is enough to tell links apart. The flags are set to 1
// so that a later update can be seen to keep them.
StateLink link(std::uint8_t id, std::uint8_t signature, NodeId node, std::uint8_t branch = 0) {
  StateLink l;
  l.link_id[0] = id;
  l.signature[0] = signature;
  l.branch[0] = branch;
  l.local_node = node;
  l.flags = 1;
  return l;
}

TEST(LinkListFormat, EntriesRoundTripAndShortTailsAreIgnored) {
  // An entry takes 76 bytes: 160 bytes hold two, and the 8 left over are dropped. Each byte equals
  // its offset, so the second entry's id must begin with 76, and encoding again gives the first
  // 152 bytes.
  std::vector<std::uint8_t> bytes(160);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const auto links = decode_link_list(bytes);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].link_id[0], 76);
  EXPECT_EQ(encode_link_list(links), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 152));
  // One byte less than an entry is an empty list, not an error.
  EXPECT_TRUE(decode_link_list(std::span(bytes).first(75)).empty());
}

TEST(LinkListFormat, MergeStateRecords) {
  // No records still encode to a count of eight zero bytes.
  EXPECT_EQ(encode_link_merge_state({}), std::vector<std::uint8_t>(8, 0));
  LinkMergeRecord r;
  r.kind = 3;
  // Bytes far into the arrays are set, so a field that was cut short would fail the round trip.
  r.id[15] = 1;
  r.second[31] = 2;
  const std::vector<LinkMergeRecord> records{r, r};
  const auto bytes = encode_link_merge_state(records);
  ASSERT_EQ(bytes.size(), 8u + 2 * 84);
  EXPECT_EQ(decode_link_merge_state(bytes), records);
  // Unlike the link list, the merge state refuses a short tail: two records need 8 + 168 = 176
  // bytes, and 175 are not decoded.
  EXPECT_FALSE(decode_link_merge_state(std::span(bytes).first(bytes.size() - 1)));
  auto lying = bytes;
  // The count no longer matches the two records that follow it, and the decoder must notice
  // instead of reading past the end.
  lying[0] = 3;
  EXPECT_FALSE(decode_link_merge_state(lying));
}

class LinkListTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);

  // Opening the state again through its header drops what the edits held in memory, so tests start
  // with a clean state whose list is found by address alone.
  SharedState stored_with(const std::vector<StateLink>& links) {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    for (const auto& l : links) EXPECT_TRUE(run_on_pool(add_state_link(*state, *access, l)));
    const Hash32 address = run_on_pool(store_state(*state, *access)).value();
    return run_on_pool(open_state_header(*access, address)).value();
  }
  // The table is shared, so even this look takes its lock. An empty optional means that the list
  // has not been kept in memory.
  bool holds(State& state) {
    std::shared_lock guard(state.table_lock);
    return state.table.link_list.has_value();
  }
};

TEST_F(LinkListTest, EditsAreStoredWithTheState) {
  auto state = stored_with({link(1, 9, 10), link(2, 9, 20), link(3, 9, 30)});
  EXPECT_FALSE(holds(*state));
  EXPECT_EQ(run_on_pool(get_state_data(*state, *access)).value().size(), 3u);
  EXPECT_FALSE(holds(*state));  // reading does not keep the list
  // A link is found by its id and node together. The helper link here lends only its id, so its
  // zero signature and node play no part.
  EXPECT_EQ(run_on_pool(find_state_link(*state, *access, link(2, 0, 0).link_id, 20)).value(), link(2, 9, 20));

  ASSERT_TRUE(run_on_pool(remove_state_link(*state, *access, link(2, 0, 0).link_id, 20)));
  EXPECT_TRUE(state->dirty());
  const auto left = run_on_pool(get_state_data(*state, *access)).value();
  ASSERT_EQ(left.size(), 2u);
  // Removing the middle entry leaves the other two in their old order.
  EXPECT_EQ(left[0].local_node, 10u);
  EXPECT_EQ(left[1].local_node, 30u);

  // The change reaches the store even though no node changed.
  auto reopened = run_on_pool(open_state_header(*access, run_on_pool(store_state(*state, *access)).value())).value();
  EXPECT_EQ(run_on_pool(get_state_data(*reopened, *access)).value(), left);
}

// Id, signature and node decide what an added link is. If the three match, nothing changes, even
// with another branch; another node makes a further entry; a known id with another signature is
// refused, even at the unused node 12.
TEST_F(LinkListTest, AddUpdateAndTheirRefusals) {
  auto state = stored_with({link(1, 9, 10)});
  // Same entry, another branch: no change.
  ASSERT_TRUE(run_on_pool(add_state_link(*state, *access, link(1, 9, 10, 7))));
  EXPECT_EQ(run_on_pool(get_state_data(*state, *access)).value().size(), 1u);
  // An addition that changes nothing must leave the state clean, or it would be stored again for
  // no reason.
  EXPECT_FALSE(state->dirty());
  // Same link and signature, another node: a second entry.
  ASSERT_TRUE(run_on_pool(add_state_link(*state, *access, link(1, 9, 11))));
  EXPECT_EQ(run_on_pool(get_state_data(*state, *access)).value().size(), 2u);
  auto diverged = run_on_pool(add_state_link(*state, *access, link(1, 8, 12)));
  ASSERT_FALSE(diverged);
  EXPECT_EQ(diverged.error().display(), "Link divergence");

  auto missing = run_on_pool(update_state_link(*state, *access, link(5, 0, 0).link_id, 1, {}, {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::LinkNotFound>());
  std::array<std::uint8_t, 32> signature{};
  signature[0] = 0x77;
  std::array<std::uint8_t, 16> branch{};
  branch[0] = 0x66;
  ASSERT_TRUE(run_on_pool(update_state_link(*state, *access, link(1, 0, 0).link_id, 11, signature, branch)));
  const auto updated = run_on_pool(find_state_link(*state, *access, link(1, 0, 0).link_id, 11)).value();
  EXPECT_EQ(updated.signature, signature);
  EXPECT_EQ(updated.branch, branch);
  // The update is given no flags, so the value set by link() has to survive it.
  EXPECT_EQ(updated.flags, 1u);
}

// Removing the last link sets the address in the header back to zero instead of pointing it at an
// empty stored list. A lookup in such a state ends in LinkNotFound, not in a read error.
TEST_F(LinkListTest, AnEmptyHeldListIsStoredAsTheZeroAddress) {
  auto state = stored_with({link(1, 9, 10)});
  EXPECT_FALSE(is_zero_hash(state->header().link_list));
  ASSERT_TRUE(run_on_pool(remove_state_link(*state, *access, link(1, 0, 0).link_id, 10)));
  auto reopened = run_on_pool(open_state_header(*access, run_on_pool(store_state(*state, *access)).value())).value();
  EXPECT_TRUE(is_zero_hash(reopened->header().link_list));
  auto none = run_on_pool(find_state_link(*reopened, *access, link(1, 0, 0).link_id, 10));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<error_set::LinkNotFound>());
}

// The merge state is written at once and its address put in the header, so it can be read back
// here before the state itself has been stored.
TEST_F(LinkListTest, MergeStateIsStoredAndMarksTheStateDirty) {
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  ASSERT_TRUE(run_on_pool(store_link_merge_state(*state, *access, {})));
  EXPECT_TRUE(state->dirty());
  const Hash32 address = state->header().link_merge_state;
  auto bytes = run_on_pool(poll_read_immutable_data(*access, address, std::nullopt)).value();
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 0));
}

}  // namespace
}  // namespace vossel::state
