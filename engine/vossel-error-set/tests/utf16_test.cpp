#include "vossel/error_set/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vossel::error_set {
namespace {

using namespace std::string_view_literals;

TEST(Utf16Test, EncodesInEitherOrderAndDecodesBack) {
  const struct {
    std::string_view utf8;
    std::string_view le;
    std::string_view be;
  } cases[] = {
      {"", "", ""},
      {"a\r\n", "a\0\r\0\n\0"sv, "\0a\0\r\0\n"sv},
      {"\xC3\xA9", "\xE9\0"sv, "\0\xE9"sv},                                // U+00E9
      {"\xE2\x82\xAC", "\xAC\x20", "\x20\xAC"},                            // U+20AC
      {"\xF0\x9F\x98\x80", "\x3D\xD8\x00\xDE"sv, "\xD8\x3D\xDE\x00"sv},    // U+1F600, a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_utf16(c.utf8, false), c.le) << c.utf8;
    EXPECT_EQ(encode_utf16(c.utf8, true), c.be) << c.utf8;
    EXPECT_EQ(decode_utf16(c.le, false), std::string(c.utf8)) << c.utf8;
    EXPECT_EQ(decode_utf16(c.be, true), std::string(c.utf8)) << c.utf8;
  }
}

TEST(Utf16Test, IllFormedUtf8BecomesTheReplacementCharacter) {
  EXPECT_EQ(encode_utf16("a\xFF" "b", false), "a\0\xFD\xFF" "b\0"sv);
  EXPECT_EQ(encode_utf16("\xED\xA0\x80", true), "\xFF\xFD\xFF\xFD\xFF\xFD"sv);  // encoded surrogate: 3 stray bytes
}

TEST(Utf16Test, RefusesOddLengthAndUnpairedSurrogates) {
  const struct {
    std::string_view bytes;
    bool big_endian;
    std::string_view message;
  } cases[] = {
      {"a\0b"sv, false, "UTF-16 LE ends mid code unit"},
      {"\xD8\x3D\0a"sv, true, "not valid UTF-16 BE: unpaired surrogate at byte 0"},
      {"a\0\x00\xDE"sv, false, "not valid UTF-16 LE: unpaired surrogate at byte 2"},
      {"\x3D\xD8"sv, false, "not valid UTF-16 LE: unpaired surrogate at byte 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_utf16(c.bytes, c.big_endian);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace vossel::error_set
