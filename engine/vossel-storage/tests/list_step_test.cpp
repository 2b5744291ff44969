/*
 * Checks one step of a table listing: look up the item at a position, test its keys and value, and
 * send a record to a channel. The helpers build a small bucket table with items in push order and
 * a separate order array sorted by key, and the tests compare what the receiver gets with records
 * built from the same items. A step reports whether the item matched the wanted byte, or returns
 * the record when the consumer has closed. A listing context points to its table, so the table has
 * to outlive it.
 */
#include "vossel/storage/list_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "storage_test_support.hpp"

namespace vossel::storage::test {
namespace {

// Sets just the bytes the tests need: first_key[0] gives the sort order and first_key[2] is
// compared with the wanted byte. The last bytes of first key and value are set as well, so a copy
// that is cut short shows up in the record.
base::MutableItem make_item(std::uint8_t first0, std::uint8_t wanted, std::uint8_t second0, std::uint8_t value0) {
  base::MutableItem item;
  item.first_key[0] = first0;
  item.first_key[2] = wanted;
  item.first_key[31] = 0xEE;
  item.second_key[0] = second0;
  item.value[0] = value0;
  item.value[31] = value0;
  return item;
}

// Pushes the items (any order) and builds the key order the table keeps.
base::MutableBucketTable make_table(const std::vector<base::MutableItem>& items) {
  base::MutableBucketTable table;
  for (const auto& item : items) table.items.push(item);
  std::vector<base::ItemNumber> order(items.size());
  for (base::ItemNumber n = 0; n < order.size(); ++n) order[n] = n;
  // Sorts item numbers, not items: first keys 9, 5, 1 give the order 2, 1, 0.
  std::sort(order.begin(), order.end(), [&](base::ItemNumber a, base::ItemNumber b) {
    if (items[a].first_key != items[b].first_key) return items[a].first_key < items[b].first_key;
    return items[a].second_key < items[b].second_key;
  });
  for (base::ItemNumber n : order) table.order.push(n);
  return table;
}

ListRecord record_of(const base::MutableItem& item) {
  ListRecord record{};
  std::copy(item.first_key.begin(), item.first_key.end(), record.begin());
  // The value follows the 32 key bytes; the second key is not part of the record.
  std::copy(item.value.begin(), item.value.end(), record.begin() + 32);
  return record;
}

TEST(ForwardListedItem, OutcomesPerItem) {
  // Items in key order: positions 0..3.
  const std::vector<base::MutableItem> items = {
      make_item(1, 0x10, 0, 5),  // wanted byte differs
      make_item(2, 0x20, 0, 0),  // matches, value all zero (absent)
      make_item(3, 0x20, 7, 6),  // matches, second key 7
      make_item(4, 0x20, 8, 9),  // matches, second key 8
  };
  auto table = make_table(items);
  auto [sender, receiver] = make_unbounded_channel<ListRecord>();
  ListingContext context{&table, 0x20, {}, sender};

  // The flag tells whether the wanted byte matched, not whether a record was sent.
  EXPECT_EQ(forward_listed_item(context, 0), ListStepOutcome(ListStepOpen{false}));
  EXPECT_EQ(forward_listed_item(context, 1), ListStepOutcome(ListStepOpen{true}));
  EXPECT_FALSE(receiver.try_receive().has_value()) << "an absent value is not sent";
  // An all-zero filter lets every second key pass.
  EXPECT_EQ(forward_listed_item(context, 2), ListStepOutcome(ListStepOpen{true}));
  EXPECT_EQ(forward_listed_item(context, 3), ListStepOutcome(ListStepOpen{true}));
  EXPECT_EQ(receiver.try_receive(), std::optional<ListRecord>(record_of(items[2])));
  EXPECT_EQ(receiver.try_receive(), std::optional<ListRecord>(record_of(items[3])));
  EXPECT_FALSE(receiver.try_receive().has_value());

  // The filter now admits second key 8, so item 2 with key 7 is held back.
  context.second_key_filter[0] = 8;
  EXPECT_EQ(forward_listed_item(context, 2), ListStepOutcome(ListStepOpen{true})) << "filtered out, still matched";
  EXPECT_EQ(forward_listed_item(context, 3), ListStepOutcome(ListStepOpen{true}));
  EXPECT_EQ(receiver.try_receive(), std::optional<ListRecord>(record_of(items[3])));
  EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST(ForwardListedItem, ClosedConsumerGivesTheUnsentRecordBack) {
  const std::vector<base::MutableItem> items = {make_item(1, 0x30, 0, 0), make_item(2, 0x30, 0, 4),
                                                make_item(3, 0x40, 0, 4)};
  auto table = make_table(items);
  auto [sender, receiver] = make_unbounded_channel<ListRecord>();
  ListingContext context{&table, 0x30, {}, sender};
  // Closing shows up only when a send is tried: item 0 has no value and item 2 does not match, so
  // both still report open.
  receiver.close();
  EXPECT_EQ(forward_listed_item(context, 0), ListStepOutcome(ListStepOpen{true})) << "nothing to send";
  EXPECT_EQ(forward_listed_item(context, 1), ListStepOutcome(ListStepClosed{record_of(items[1])}));
  EXPECT_EQ(forward_listed_item(context, 2), ListStepOutcome(ListStepOpen{false}));
}

TEST(ForwardListedItem, ItemNumbersGoThroughTheOrderArray) {
  // Pushed out of key order: position 0 of the order array is item number 2.
  const std::vector<base::MutableItem> items = {make_item(9, 1, 0, 3), make_item(5, 1, 0, 2),
                                                make_item(1, 1, 0, 1)};
  auto table = make_table(items);
  auto [sender, receiver] = make_unbounded_channel<ListRecord>();
  ListingContext context{&table, 1, {}, sender};
  for (std::uint64_t p = 0; p < 3; ++p) forward_listed_item(context, p);
  EXPECT_EQ(receiver.try_receive(), std::optional<ListRecord>(record_of(items[2])));
  EXPECT_EQ(receiver.try_receive(), std::optional<ListRecord>(record_of(items[1])));
  EXPECT_EQ(receiver.try_receive(), std::optional<ListRecord>(record_of(items[0])));
}

TEST(ForwardListedItemDeathTest, PositionOutsideTheTableEndsTheProcess) {
  // This style re-executes the test binary for the child process, so the setup below runs there
  // too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With one item, position 1 is the first one out of range.
  auto table = make_table({make_item(1, 1, 0, 1)});
  auto [sender, receiver] = make_unbounded_channel<ListRecord>();
  ListingContext context{&table, 1, {}, sender};
  EXPECT_DEATH(forward_listed_item(context, 1), "index out of bounds");
}

}  // namespace
}  // namespace vossel::storage::test
