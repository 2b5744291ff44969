/*
 * Pins down the node basics that stored data depends on: how ids split, how records are laid out
 * in bytes, how flags and records print, and which names are accepted. The tests are independent
 * and need no store or state. Records are decoded from patterned bytes and encoded again, so a
 * lost or swapped field shows up as a byte difference, while the name tests run tables through
 * validation and hashing.
 */
#include "vossel/state/node.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vossel/state/node_name.hpp"

namespace vossel::state {
namespace {

// A block holds 512 slots: 511 is the last slot of block 0, 512 the first of block 1, and block 3
// slot 7 gives 1543. Id 0 counts as no node, just like `INVALID_NODE`.
TEST(NodeIds, SplitIntoBlockAndSlot) {
  EXPECT_EQ(block_index_of(511), 0u);
  EXPECT_EQ(slot_of(511), 511u);
  EXPECT_EQ(block_index_of(512), 1u);
  EXPECT_EQ(slot_of(512), 0u);
  EXPECT_EQ(make_node_id(3, 7), 3u * 512 + 7);
  EXPECT_TRUE(is_no_node(0));
  EXPECT_TRUE(is_no_node(INVALID_NODE));
}

// Known bits are printed by name, and what is left over comes last as one hex value. 0x8021 is
// 0x8000 + 0x20 + 0x1: File and Discarded have names, 0x20 has none and so follows them. With no
// bits set the text is 0x0, not empty brackets.
TEST(NodeFlagsDebug, NamesAndLeftoverBits) {
  struct Case {
    std::uint16_t flags;
    const char* text;
  } cases[] = {
      {0x58, "NodeFlags(Dirty | Staged | StagedAdd)"},
      {0x8000, "NodeFlags(Discarded)"},
      {0x20, "NodeFlags(0x20)"},
      {0x0, "NodeFlags(0x0)"},
      {0x1, "NodeFlags(File)"},
      {0x1C10, "NodeFlags(Staged | StagedMerge | StagedMergeConflict | StagedMergeResolved)"},
      {0x8021, "NodeFlags(File | Discarded | 0x20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_flags_debug(c.flags), c.text) << std::hex << c.flags;
}

TEST(NodeRecord, RoundTripsByteForByte) {
  std::vector<std::uint8_t> bytes(kNodeRecordSize);
  // Multiplying by 7 keeps neighbouring bytes different even after the values wrap (index 36 gives
  // 253, index 37 gives 4), so swapped or dropped bytes are noticed, also in unused fields.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto node = decode_node(bytes);
  ASSERT_TRUE(node);
  // Bytes 0 and 1 are 1 and 8, read low byte first.
  EXPECT_EQ(node->flags, 0x0801);
  EXPECT_EQ(node->child, 0x4E474039u);  // bytes 8..11: 57, 64, 71, 78
  std::vector<std::uint8_t> again(kNodeRecordSize);
  ASSERT_TRUE(encode_node(*node, again));
  EXPECT_EQ(again, bytes);
  // A span one byte short is refused in both directions instead of being read or written partly.
  EXPECT_FALSE(decode_node(std::span(bytes).first(95)));
  EXPECT_FALSE(encode_node(*node, std::span(again).first(95)));
}

TEST(NodeRecord, DebugTextListsFieldsInOrder) {
  Node n;
  n.flags = node_flags::File;
  n.address[0] = 0xAB;
  // Byte 47 is the last of the address. The text shows 32 bytes as 64 digits, a dash, then 16
  // bytes as 32 digits, so this byte ends the second group.
  n.address[47] = 0x01;
  const std::string text = node_debug(n);
  EXPECT_NE(text.find("flags: NodeFlags(File), mode: 0, _unused: 0, child: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("address: ab" + std::string(62, '0') + "-" + std::string(31, '0') + "1"), std::string::npos)
      << text;
}

TEST(NodeFileMetadata, RoundTripsAndEmptyMeansNone) {
  std::vector<std::uint8_t> bytes(kNodeFileMetadataSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
  const auto m = decode_node_file_metadata(bytes);
  ASSERT_TRUE(m);
  std::vector<std::uint8_t> again(kNodeFileMetadataSize);
  ASSERT_TRUE(encode_node_file_metadata(*m, again));
  EXPECT_EQ(again, bytes);
  EXPECT_FALSE(m->empty());
  EXPECT_TRUE(NodeFileMetadata{}.empty());
  EXPECT_FALSE(decode_node_file_metadata(std::span(bytes).first(127)));
}

// A single character before a colon is invalid, counted in UTF-8 characters and not bytes: "c:x"
// fails, ":a" passes. E0 80 cannot begin one sequence, so it counts as two characters and passes.
// A reserved name needs the full word, plus at least one digit after a tilde: "vossel~12" is
// reserved, "vossel~" and "vossel~a" are not.
TEST(NodeNames, ValidityAndReservedRules) {
  struct Case {
    // A std::string with an explicit length, because some names contain a zero byte that would end
    // a plain literal early.
    std::string name;
    const char* outcome;  // "", "invalid" or "reserved"
  } cases[] = {
      {"", ""},
      {"a.txt", ""},
      {"price$", ""},
      {":a", ""},
      {"name:", "invalid"},
      {"name.", "invalid"},
      {"name ", "invalid"},
      {"..", "invalid"},
      {"c:x", "invalid"},
      {"\xC3\xA9:x", "invalid"},
      {"\xF0\x9F\x98\x80:x", "invalid"},
      // A sequence cut short is one character, as is a byte that fits none.
      {"\xC3:x", "invalid"},
      {"\xE2\x82:x", "invalid"},
      {"\xE0\x80:x", ""},
      {"a/b", "invalid"},
      {"a\\b", "invalid"},
      {"a:$DATA", "invalid"},
      {std::string("\0a", 2), "invalid"},
      {std::string("a\0b", 3), "invalid"},
      {".vossel", "reserved"},
      {".VoSsEl", "reserved"},
      {".kvt", "reserved"},
      {".vossel:stream", "reserved"},
      {"VOSSEL~1", "reserved"},
      {"vossel~12", "reserved"},
      {"KVT~3", "reserved"},
      {"Kvt~1:x", "reserved"},
      {"kvt~", ""},
      {"kvt", ""},
      {".vosselx", ""},
      {".vossel1", ""},
      {"vossel~", ""},
      {"vossel~a", ""},
      {".vossel .x", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_node_name(c.name);
    if (c.outcome[0] == '\0') {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().display().find(std::string(c.outcome) + " node name: "), std::string::npos)
          << result.error().display();
    }
  }
}

TEST(NodeNames, LengthLimitAfterValidity) {
  EXPECT_TRUE(validate_new_node_name(std::string(1000, 'a')).has_value());
  auto too_long = validate_new_node_name(std::string(1001, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().display().find("node name is 1001 bytes, exceeds MAX_NODE_NAME_LEN 1000"),
            std::string::npos);
  // At 1002 bytes this name breaks both rules; the error must be the one about validity, which is
  // checked before length.
  auto invalid = validate_new_node_name(std::string(1001, 'a') + "/");
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().display().find("invalid node name"), std::string::npos);
}

// Lookups ignore letter case, so names that differ only in case must share a hash; a different
// letter must still change it.
TEST(NodeNames, HashIgnoresLetterCase) {
  EXPECT_EQ(hash_node_name("README.md"), hash_node_name("readme.md"));
  EXPECT_NE(hash_node_name("readme.md"), hash_node_name("readme.mb"));
  // Beyond 64 bytes and outside ASCII the full Unicode mapping applies.
  EXPECT_EQ(hash_node_name(std::string(70, 'A')), hash_node_name(std::string(70, 'a')));
  EXPECT_EQ(hash_node_name("ÄRGER.txt"), hash_node_name("ärger.txt"));
  EXPECT_EQ(hash_node_name("ΣΟΦΙΑ"), hash_node_name("σοφια"));
  // Known XXH3-64 value of the empty input, so the seed is 0.
  EXPECT_EQ(hash_node_name(""), 0x2D06800538D394C2ull);
}

}  // namespace
}  // namespace vossel::state
