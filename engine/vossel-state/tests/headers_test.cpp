/*
 * Checks the fixed-size state and tree headers by decoding hand-built records and encoding them
 * again. Two helpers fill a record with a byte pattern and then write valid leading fields over
 * it, so a byte that is lost or moved shows up when the arrays are compared. The remaining cases
 * change one or two fields at a time to pin down the accepted ranges, the error texts and the
 * order of the checks.
 */
#include "vossel/state/headers.hpp"

#include <gtest/gtest.h>

#include "vossel/base/byte_codec.hpp"

namespace vossel::state {
namespace {

// The pattern gives neighbouring bytes different values: byte 96 is 96 * 13 + 5 = 1253, which the
// cast reduces to 229. Magic, version and flags then replace the first 12 bytes, in little-endian
// order.
std::array<std::uint8_t, kStateHeaderSize> patterned_state_header(std::uint32_t version, std::uint32_t flags) {
  std::array<std::uint8_t, kStateHeaderSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  base::store_le<std::uint32_t>(bytes, 0, kStateHeaderMagic);
  base::store_le<std::uint32_t>(bytes, 4, version);
  base::store_le<std::uint32_t>(bytes, 8, flags);
  return bytes;
}

// Equality needs inputs that encoding leaves alone: version 2, as version 1 would be rewritten,
// and flags 0x16, whose bits all lie within the kept mask 0x1E.
TEST(StateHeader, RoundTripsEveryFieldAndReservedByte) {
  const auto bytes = patterned_state_header(2, 0x16);
  auto header = decode_state_header(bytes);
  ASSERT_TRUE(header) << header.error().display();
  EXPECT_EQ(header->tree[0], bytes[96]);
  // Index 31 lands on byte 223, so this field starts at byte 192.
  EXPECT_EQ(header->link_merge_state[31], bytes[223]);
  EXPECT_EQ(encode_state_header(*header), bytes);
}

// Versions 1 and 2 open, 3 to 4094 ask for an upgrade, and 0 or anything from 4095 up is invalid.
// The table tests both ends of each range.
TEST(StateHeader, VersionEdgeCases) {
  struct Case {
    std::uint32_t version;
    const char* error;  // empty: opens
  } cases[] = {
      {1, ""}, {2, ""}, {3, "Upgrade format: 3"}, {4094, "Upgrade format: 4094"},
      {0, "Invalid format: 0"}, {4095, "Invalid format: 4095"}, {0xFFFFFFFF, "Invalid format: 4294967295"},
  };
  for (const auto& c : cases) {
    auto header = decode_state_header(patterned_state_header(c.version, 0));
    if (c.error[0] == '\0') {
      ASSERT_TRUE(header) << c.version;
      // A version-1 header is written back as version 2.
      EXPECT_EQ(base::load_le<std::uint32_t>(encode_state_header(*header), 4), 2u);
    } else {
      ASSERT_FALSE(header) << c.version;
      EXPECT_TRUE(header.error().is<error_set::Internal>());
      EXPECT_EQ(header.error().display(), c.error);
    }
  }
}

// Bits 1 to 4 survive, which gives 0x1E.
TEST(StateHeader, UnkeptFlagBitsAreClearedOnReadAndWrite) {
  auto header = decode_state_header(patterned_state_header(2, 0xFFFFFFFF));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->flags, 0x1Eu);
  // Sets bits in memory after decoding, so the next check covers the masking done by the encoder
  // and not the one done on read.
  header->flags |= kStateFlagDirty | 0x100;
  EXPECT_EQ(base::load_le<std::uint32_t>(encode_state_header(*header), 8), 0x1Eu);
}

TEST(StateHeader, DamagedRecords) {
  auto good = patterned_state_header(2, 0);
  auto wrong_magic = good;
  wrong_magic[0] ^= 1;
  // The spans only view good and wrong_magic, so both arrays must outlive the table.
  struct Case {
    std::span<const std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {wrong_magic, "Corrupt header"},
      {std::span(good).first(319), "Corrupt header"},
      {std::span(good).first(0), "Corrupt header"},
  };
  for (const auto& c : cases) {
    auto header = decode_state_header(c.bytes);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().display(), c.error);
  }
}

// Bytes 8 to 11 keep their pattern values, so the round trip covers them too.
std::array<std::uint8_t, kTreeHeaderSize> patterned_tree_header(std::uint32_t format, std::uint32_t blocks) {
  std::array<std::uint8_t, kTreeHeaderSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 3);
  base::store_le<std::uint32_t>(bytes, 0, kTreeHeaderMagic);
  base::store_le<std::uint32_t>(bytes, 4, format);
  base::store_le<std::uint32_t>(bytes, 12, blocks);
  return bytes;
}

TEST(TreeHeader, RoundTripsByteForByte) {
  const auto bytes = patterned_tree_header(1, 77);
  auto tree = decode_tree_header(bytes);
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(tree->block_count, 77u);
  EXPECT_EQ(encode_tree_header(*tree), bytes);
}

// The magic is checked first, then the format, then the block count. Records with two faults prove
// it: format 2 with 1,000,001 blocks reports the format, and a wrong magic hides both other
// faults. The limit itself, 1,000,000 blocks, is still accepted.
TEST(TreeHeader, ChecksInOrder) {
  auto wrong_magic = patterned_tree_header(1, 1);
  wrong_magic[3] ^= 0x80;
  auto both_wrong = patterned_tree_header(2, 2'000'000);
  both_wrong[0] ^= 1;
  // Holds the arrays by value, because most cases are built from temporaries that a span would
  // outlive.
  struct Case {
    std::array<std::uint8_t, kTreeHeaderSize> bytes;
    const char* error;
    bool oversized;
  } cases[] = {
      {patterned_tree_header(1, 1'000'000), "", false},
      {patterned_tree_header(1, 1'000'001), "tree block count 1000001 exceeds limit 1000000", true},
      {patterned_tree_header(2, 1'000'001), "Tree invalid format: 2", false},
      {wrong_magic, "Tree corrupt header", false},
      {both_wrong, "Tree corrupt header", false},
  };
  for (const auto& c : cases) {
    auto tree = decode_tree_header(c.bytes);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(tree);
      continue;
    }
    ASSERT_FALSE(tree) << c.error;
    // Only the block limit gives the Oversized type, so callers can tell it from a damaged record.
    EXPECT_EQ(tree.error().is<error_set::Oversized>(), c.oversized);
    EXPECT_NE(tree.error().display().find(c.error), std::string::npos) << tree.error().display();
  }
  const auto short_record = patterned_tree_header(1, 1);
  // A record cut to 287 bytes is refused although its magic, format and block count are all valid.
  EXPECT_FALSE(decode_tree_header(std::span(short_record).first(287)));
}

TEST(TreeHeader, NewTreeHasOneBlock) {
  const auto bytes = encode_tree_header(TreeHeader::new_tree());
  EXPECT_EQ(base::load_le<std::uint32_t>(bytes, 0), kTreeHeaderMagic);
  EXPECT_EQ(base::load_le<std::uint32_t>(bytes, 4), 1u);
  EXPECT_EQ(base::load_le<std::uint32_t>(bytes, 12), 1u);
  // Stops at the first non-zero byte and prints its offset.
  for (std::size_t i = 16; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
}  // namespace vossel::state
