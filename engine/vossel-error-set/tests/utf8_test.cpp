#include "vossel/error_set/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace vossel::error_set {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesAndMeasuresIllFormedPrefixes) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::size_t length;
    char32_t code_point;  // when valid
  };
  const Case cases[] = {
      {"a", true, 1, U'a'},
      {"\xC3\xA9", true, 2, U'\u00E9'},
      {"\xE2\x82\xAC", true, 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", true, 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", true, 4, U'\U0010FFFF'},
      {"\xC0\x80", false, 1, 0},          // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", false, 1, 0},      // overlong three-byte form
      {"\xED\xA0\x80", false, 1, 0},      // surrogate
      {"\xF4\x90\x80\x80", false, 1, 0},  // above U+10FFFF
      {"\xE1\x80", false, 2, 0},          // cut short: the whole started prefix
      {"\xE1\x80z", false, 2, 0},
      {"\x80", false, 1, 0},              // stray continuation byte
      {"\xFF", false, 1, 0},
  };
  for (const Case& c : cases) {
    const Utf8Sequence s = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(s.valid, c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(s.length, c.length) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(s.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    }
  }
}

// Every length boundary encodes to the bytes the decoder reads back whole.
TEST(Utf8Test, EncodesEachLengthBoundaryAsTheDecoderReadsIt) {
  const char32_t points[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  const std::size_t lengths[] = {1, 1, 2, 2, 3, 3, 3, 3, 4, 4};
  for (std::size_t i = 0; i < std::size(points); ++i) {
    std::string bytes;
    append_utf8(bytes, points[i]);
    ASSERT_EQ(bytes.size(), lengths[i]) << std::hex << static_cast<std::uint32_t>(points[i]);
    const Utf8Sequence s = decode_utf8_at(bytes, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.length, bytes.size());
    EXPECT_EQ(s.code_point, points[i]);
  }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0" "a b\xE3\x80\x80", "a b"},         // no-break space, ideographic space
      {"\xE2\x80\xA8\xC2\x85x\xE2\x80\x89", "x"},  // line separator, next line, thin space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},            // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},                  // an ill-formed byte ends the trim
      {" \xC2", "\xC2"},                                 // so does a cut-off sequence at the end
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vossel::error_set
