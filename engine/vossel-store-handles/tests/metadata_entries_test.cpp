/*
 * Checks that the metadata entry writer and the readers agree on one block format: a header
 * written once, then entries holding a head, a key and a value. Blocks are built by appending,
 * sometimes padded with zeros or given a repeated key, and then validated and read back. The exact
 * sizes asserted show that a replaced entry leaves no bytes behind.
 */
#include "vossel/store_handles/metadata_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossel/state/metadata_addresses.hpp"

namespace vossel::store_handles {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MetadataEntries, WrittenEntriesReadBackThroughTheReader) {
  Bytes block;
  const Bytes id(16, 0x5a);
  const std::string text = "hello";
  ASSERT_TRUE(append_metadata_entry(block, "branch", id, MetadataValueType::Id).has_value());
  ASSERT_TRUE(append_metadata_entry(block, "message",
                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                    MetadataValueType::Text)
                  .has_value());
  ASSERT_TRUE(append_metadata_entry(block, "message", Bytes{'x'}, MetadataValueType::Text).has_value());
  // The block is 8 + 34 + 20 = 62 bytes. The first "message" entry, with its 5 byte "hello", is
  // gone completely.
  EXPECT_EQ(block.size(), 8u + (12 + 6 + 16) + (12 + 7 + 1));  // one header, one "message"
  EXPECT_TRUE(state::validate_metadata_blob(block).has_value());
  EXPECT_EQ(*read_metadata_id16(block, "branch"), (std::array<std::uint8_t, 16>{0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                                               0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                                               0x5a, 0x5a, 0x5a, 0x5a}));
  EXPECT_EQ(*read_metadata_text(block, "message"), "x");  // the key's last value is the one kept
}

TEST(MetadataEntries, AnEmptyValueHidesNoLaterEntry) {
  Bytes block;
  // A zero value length is still a real entry because its key length is not zero. A reader that
  // stopped at any zero length would miss "created-by" behind it.
  ASSERT_TRUE(append_metadata_entry(block, "message", Bytes{}, MetadataValueType::Text).has_value());
  ASSERT_TRUE(append_metadata_entry(block, "created-by", Bytes{'m', 'e'}, MetadataValueType::Text).has_value());
  EXPECT_TRUE(state::validate_metadata_blob(block).has_value());
  EXPECT_EQ(*read_metadata_text(block, "message"), "");
  EXPECT_EQ(*read_metadata_text(block, "created-by"), "me");
  // The zeroed rest of a working block ends the list.
  block.resize(block.size() + 64, 0);
  // A head of zeros has no key, and the search must stop there and report the key as absent, not
  // read the padding as entries.
  EXPECT_FALSE(read_metadata_text(block, "absent").has_value());
}

TEST(MetadataEntries, EntryLimitCountsItsHead) {
  const struct {
    std::size_t value_size;
    bool accepted;
  } cases[] = {
      {kMetadataEntryLimit - 20 - 1, true},  // key "k": key + value + 20 exactly at the limit
      {kMetadataEntryLimit - 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_size);
    Bytes block;
    // The block already holds an entry, which shows that the limit is per entry: after the
    // accepted append the block is 8 + 14 + 1048568 = 1048590 bytes, above the limit itself.
    ASSERT_TRUE(append_metadata_entry(block, "a", Bytes{1}, MetadataValueType::Bool).has_value());
    const Bytes before = block;
    auto appended = append_metadata_entry(block, "k", Bytes(c.value_size, 0), MetadataValueType::Bytes);
    EXPECT_EQ(appended.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(appended.error().is<error_set::Oversized>());
      // A refused append must leave the earlier content byte for byte as it was.
      EXPECT_EQ(block, before);
    }
  }
}

TEST(MetadataEntries, ReplacingAnEntryKeepsTheOthersInOrder) {
  Bytes block;
  ASSERT_TRUE(append_metadata_entry(block, "message", Bytes{'o', 'l', 'd'}, MetadataValueType::Text).has_value());
  ASSERT_TRUE(append_metadata_entry(block, "created-by", Bytes{'m', 'e'}, MetadataValueType::Text).has_value());
  // A stored blob may still hold a key twice; the writer never makes one.
  Bytes repeat;
  ASSERT_TRUE(append_metadata_entry(repeat, "message", Bytes{'t', 'w', 'o'}, MetadataValueType::Text).has_value());
  // Skips the 8 byte header of the second block, since a header in the middle would be read as an
  // entry head. The block then holds "old", "me" and "two".
  block.insert(block.end(), repeat.begin() + 8, repeat.end());
  const struct {
    const char* name;
    Bytes block;
  } cases[] = {
      {"a block holding the key twice", block},
      {"the same with zeroed space after it", [&] {
         Bytes padded = block;
         padded.resize(padded.size() + 40, 0);
         return padded;
       }()},
      {"an empty block", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy: the source block stays as it is and the new block is returned.
    auto replaced = replace_metadata_entry(c.block, "message", Bytes{'n', 'e', 'w'}, MetadataValueType::Text);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(state::validate_metadata_blob(*replaced).has_value());
    EXPECT_EQ(*read_metadata_text(*replaced, "message"), "new");
    // The empty block has no "created-by" to keep, so only the first two cases can check it.
    if (!c.block.empty()) {
      EXPECT_EQ(*read_metadata_text(*replaced, "created-by"), "me");
      // 8 + 24 + 22 = 54 bytes, so both old "message" entries and the zeroed space are gone.
      EXPECT_EQ(replaced->size(), 8u + (12 + 10 + 2) + (12 + 7 + 3));
    }
  }
}

}  // namespace
}  // namespace vossel::store_handles
