/*
 * Checks the store's record helpers: the fixed byte layout of an entry, the order of index keys
 * and the text form of an address. Fields get distinct byte patterns so that a misplaced one shows
 * up at its expected offset, and decoding must restore an equal entry.
 */
#include "vossel/storage/store_records.hpp"

#include <gtest/gtest.h>

namespace vossel::storage {
namespace {

TEST(StoreRecords, EntryRoundTripsThroughItsFixedLayout) {
  ImmutableStoreEntry entry;
  for (std::size_t i = 0; i < 32; ++i) entry.address.hash[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 16; ++i) entry.address.tail[i] = static_cast<std::uint8_t>(0x40 + i);
  for (std::size_t i = 0; i < 16; ++i) entry.partition[i] = static_cast<std::uint8_t>(0x80 + i);
  // Little-endian order puts the low byte first: 0x00100008 is stored as 08 00 10 00, hence 0x08
  // at byte 64 and 0x10 at byte 66.
  entry.data = ImmutableData{0x00100008, 0x01020304, 0x1122334455667788ULL, 0xA0B0C0D0, 7, 0xFFEEDDCCBBAA9988ULL};

  std::array<std::uint8_t, kImmutableStoreEntrySize> bytes{};
  encode_entry(entry, bytes);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[32], 0x40);
  EXPECT_EQ(bytes[48], 0x80);
  EXPECT_EQ(bytes[64], 0x08);  // flags, little-endian
  EXPECT_EQ(bytes[66], 0x10);
  EXPECT_EQ(bytes[68], 0x04);  // size_payload
  EXPECT_EQ(bytes[72], 0x88);  // size_content
  EXPECT_EQ(bytes[80], 0xD0);  // pack_offset
  EXPECT_EQ(bytes[84], 7);     // pack_file
  EXPECT_EQ(bytes[88], 0x88);  // last_access
  EXPECT_EQ(decode_entry(bytes), entry);
}

TEST(StoreRecords, IndexOrderIsHashThenPartitionThenTail) {
  ImmutableStoreEntry a, b;
  a.address.hash[0] = 1;
  b.address.hash[0] = 1;
  a.partition[0] = 2;
  b.address.tail[0] = 9;  // tail loses against partition
  EXPECT_EQ(compare_index_key(a, b), std::strong_ordering::greater);
  // The last hash byte now differs, and it outweighs the larger partition of `a`.
  b.address.hash[31] = 1;
  EXPECT_EQ(compare_index_key(a, b), std::strong_ordering::less);
  a = b;
  EXPECT_EQ(compare_index_key(a, b), std::strong_ordering::equal);
}

TEST(StoreRecords, AddressTextIsHashDashTail) {
  Address address;
  address.hash[0] = 0xAB;
  address.tail[15] = 0x0F;
  const std::string text = address_text(address);
  // 64 hex digits of hash, a dash and 32 digits of tail make 97; the last tail byte therefore
  // starts at 65 + 30 = 95.
  ASSERT_EQ(text.size(), 97u);
  EXPECT_EQ(text.substr(0, 4), "ab00");
  EXPECT_EQ(text[64], '-');
  EXPECT_EQ(text.substr(95), "0f");
}

}  // namespace
}  // namespace vossel::storage
