/*
 * Feeds short TOML texts to parse_toml_document and compares the parsed tree with TomlValue
 * objects built from an explicit C++ type. The cases cover integers at the edges of the 64-bit
 * ranges, the remaining value kinds and malformed input. Refusals are read from the returned
 * error.
 */
#include "vossel/config/config_record_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vossel::config {
namespace {

TEST(ConfigRecordValueTest, IntegersAboveTheSignedRangeAreRead) {
  auto table = parse_toml_document(
      "a = 18446744073709551615\n"
      "b = [1, 9_223_372_036_854_775_808]\n"
      "c = { s = \"18446744073709551615\", n = 18446744073709551615 } # 18446744073709551615\n"
      "d = 9223372036854775807\n"
      "e = '18446744073709551615'\n"
      "f = [+18446744073709551615, 0xFFFF_FFFF_FFFF_FFFF, 0o1777777777777777777777]\n"
      "g = { s = \"\\u0001u64:5\", \"\u00e9\" = \"\u00e9\", n = 18446744073709551615 }\n");
  ASSERT_TRUE(table) << table.error().message;
  // 2^64 - 1, the value that all three entries of "f" spell: with a plus sign, in hexadecimal and
  // in octal.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(table->at("a"), TomlValue{kMax});
  const auto& b = std::get<TomlArray>(table->at("b").value);
  EXPECT_EQ(b[0], TomlValue{std::int64_t{1}});
  // 2^63 is one past the signed maximum, so it needs the unsigned type, while the 1 beside it in
  // the same array stays signed.
  EXPECT_EQ(b[1], TomlValue{std::uint64_t{9223372036854775808u}});
  const auto& c = std::get<TomlTable>(table->at("c").value);
  // The same digits stand quoted, bare and in a trailing comment on one line; just the bare ones
  // may become a number.
  EXPECT_EQ(c.at("s"), TomlValue{std::string("18446744073709551615")});
  EXPECT_EQ(c.at("n"), TomlValue{kMax});
  EXPECT_EQ(table->at("d"), TomlValue{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(table->at("e"), TomlValue{std::string("18446744073709551615")});
  // A string holding the form big integers take on their way through the
  // reader stays a string; non-ASCII text before a big integer moves nothing.
  const auto& g = std::get<TomlTable>(table->at("g").value);
  // The C++ escape \x01 ends before "u", which is no hex digit.
  EXPECT_EQ(g.at("s"), TomlValue{std::string("\x01u64:5")});
  EXPECT_EQ(g.at("n"), TomlValue{kMax});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(table->at("f"), (TomlValue{TomlArray{TomlValue{kMax}, TomlValue{kMax}, TomlValue{kMax}}}));
}

TEST(ConfigRecordValueTest, IntegersOutsideBothRangesAreRefused) {
  // One below -2^63, then 2^64 in decimal and in hexadecimal.
  const char* texts[] = {"a = -9223372036854775809\n", "a = 18446744073709551616\n",
                         "a = 0x1_0000_0000_0000_0000\n"};
  for (const char* text : texts) {
    auto table = parse_toml_document(text);
    ASSERT_FALSE(table) << text;
    EXPECT_EQ(table.error().kind, ConfigTomlError::Kind::Parse);
    EXPECT_NE(table.error().message.find("line 1"), std::string::npos) << table.error().message;
  }
}

TEST(ConfigRecordValueTest, ValuesKeepTheirKinds) {
  // The plain keys come before [n], because any key after that header would belong to the table.
  auto table = parse_toml_document(
      "s = 'x'\ni = -3\nf = 2.5\nb = true\nd = 1979-05-27\nt = 07:32:00\n"
      "dt = 1979-05-27T07:32:00Z\nl = 1979-05-27T07:32:00\n[n]\ninner = []\n");
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->at("s"), TomlValue{std::string("x")});
  EXPECT_EQ(table->at("i"), TomlValue{std::int64_t{-3}});
  EXPECT_EQ(table->at("f"), TomlValue{2.5});
  EXPECT_EQ(table->at("b"), TomlValue{true});
  EXPECT_EQ(table->at("d"), TomlValue{TomlDateTime{"1979-05-27"}});
  EXPECT_EQ(table->at("t"), TomlValue{TomlDateTime{"07:32:00"}});
  EXPECT_EQ(table->at("dt"), TomlValue{TomlDateTime{"1979-05-27T07:32:00Z"}});
  EXPECT_EQ(table->at("l"), TomlValue{TomlDateTime{"1979-05-27T07:32:00"}});
  EXPECT_EQ(table->at("n"), (TomlValue{TomlTable{{"inner", TomlValue{TomlArray{}}}}}));
}

TEST(ConfigRecordValueTest, DamagedTextIsAnErrorNeverACrash) {
  // The explicit length 7 carries the NUL and the "b" into the string; without it the text would
  // end at a valid "a = 1". The byte 0xff cannot occur in UTF-8.
  const std::string texts[] = {"[a\n", "a = \"open\n", "a = 1\na = 2\n", std::string("a = \"\xff\"\n"),
                               "= 1\n", "[[a]]\n[a]\n", std::string("a = 1\0b", 7)};
  for (const auto& text : texts) {
    auto table = parse_toml_document(text);
    ASSERT_FALSE(table) << text;
    EXPECT_FALSE(table.error().message.empty());
  }
}

}  // namespace
}  // namespace vossel::config
