/*
 * Checks the hexadecimal text forms of 16-byte ids, 32-byte hashes and dash-separated addresses in
 * both directions, and the conversion of received byte fields. Parsing accepts either letter case,
 * writing gives lowercase, and refusals carry a HexError that the tests compare as a whole or by
 * kind.
 */
#include "vossel/interface/ids_text.hpp"

#include <gtest/gtest.h>

namespace vossel::interface {
namespace {

TEST(IdsText, CaseOfDigitsDoesNotMatterAndTextIsLowercase) {
  auto lower = parse_id16_hex("00112233445566778899aabbccddeeff");
  auto upper = parse_id16_hex("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(fmt_id16_hex(*upper), "00112233445566778899aabbccddeeff");
  // The pointer form must give the same text as the value form above.
  EXPECT_EQ(fmt_id16_hex(&*upper), "00112233445566778899aabbccddeeff");
}

TEST(IdsText, RefusalsNameTheirReason) {
  struct Case {
    std::string text;
    HexError expected;
  };
  // Positions count from zero: five zeros precede the g, so it stands at 5.
  const Case cases[] = {
      {std::string(31, 'a'), {HexError::Kind::InvalidStringLength}},
      {std::string(33, 'g'), {HexError::Kind::InvalidStringLength}},  // length first, characters unread
      {"00000g" + std::string(26, '0'), {HexError::Kind::InvalidCharacter, 'g', 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_id16_hex(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.expected);
  }
  EXPECT_EQ((HexError{HexError::Kind::InvalidCharacter, 'g', 5}.display()), "Invalid character 'g' at position 5");
}

TEST(IdsText, AddressesSplitAtDashes) {
  const std::string hash(64, 'a');
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  auto only_hash = parse_dash_separated_ids(hash);
  ASSERT_TRUE(only_hash);
  EXPECT_EQ(only_hash->tail, Id16{});
  EXPECT_EQ(only_hash->hash[0], 0xaa);
  auto both = parse_dash_separated_ids(hash + "-" + id);
  ASSERT_TRUE(both);
  EXPECT_EQ(fmt_address(*both), hash + "-0123456789abcdef0123456789abcdef");
  // 64 hash digits, one dash and 32 id digits make 97.
  EXPECT_EQ(fmt_address(*both).size(), 97u);
  auto three = parse_dash_separated_ids(hash + "-" + id + "-" + id);
  ASSERT_FALSE(three);
  // A third part is refused as a length error, even though each part is well formed by itself.
  EXPECT_EQ(three.error().kind, HexError::Kind::InvalidStringLength);
  auto bad_id = parse_dash_separated_ids(hash + "-" + std::string(32, 'z'));
  ASSERT_FALSE(bad_id);
  // The position is relative to the id part; in the whole text the first z stands at 65.
  EXPECT_EQ(bad_id.error(), (HexError{HexError::Kind::InvalidCharacter, 'z', 0}));
}

TEST(IdsText, ReceivedFieldsTakeTheirLeadingBytes) {
  std::vector<std::uint8_t> twenty(20);
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(i);
  // Of the twenty bytes, 0 to 15 are kept and the last four dropped; a field shorter than 16 is
  // refused.
  auto id = bytes_into_id16(std::move(twenty));
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[15], 15);
  EXPECT_FALSE(bytes_into_id16(std::vector<std::uint8_t>(15)).has_value());
  EXPECT_TRUE(bytes_into_hash32(std::vector<std::uint8_t>(32)).has_value());
  EXPECT_FALSE(bytes_into_hash32(std::vector<std::uint8_t>(31)).has_value());
  Hash32 hash{};
  hash[31] = 0xfe;
  auto bytes = hash32_to_bytes(hash);
  ASSERT_EQ(bytes->size(), 32u);
  EXPECT_EQ((*bytes)[31], 0xfe);
  // The 31 zero bytes give 62 digits before the final "fe".
  EXPECT_EQ(fmt_hash32_hex(hash), std::string(62, '0') + "fe");
  EXPECT_EQ(fmt_hash32_hex_alt(&hash), fmt_hash32_hex(hash));
}

}  // namespace
}  // namespace vossel::interface
