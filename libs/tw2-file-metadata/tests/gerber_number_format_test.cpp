/*
 * Checks the two stages of reading Gerber numbers: a format statement fixes the digits and zero
 * omission of each axis, and that axis format then turns coordinate text into a whole number of
 * steps, which scale to millimetres.
 */
#include "tw2/file_metadata/extractors/gerber/number_format.hpp"

#include <gtest/gtest.h>

namespace tw2::file_metadata::gerber {
namespace {

TEST(GerberFormatTest, FormatStatements) {
  auto a = parse_format_statement("FSLAX25Y25");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, parse_format_statement("fslax25y25"));
  EXPECT_EQ(a->x.decimal_digits, 5);
  EXPECT_TRUE(parse_format_statement("FSLAX26Y26D01"));
  // Refused here are a third digit, 8 decimal digits, a missing X or Y axis, another statement and
  // a wrong axis letter.
  for (const char* bad : {"FSLAX267Y26", "FSLAX28Y28", "FSLAY26", "FSLAX26", "MOMM", "FSLAX26Z26"})
    EXPECT_FALSE(parse_format_statement(bad)) << bad;
  auto t = parse_format_statement("FSTIX34Y25");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->x.zero_omission, 1);
  EXPECT_EQ(t->y.notation, 1);
  EXPECT_EQ(t->x.integer_digits, 3);
  EXPECT_EQ(t->y.integer_digits, 2);
  EXPECT_EQ(*parse_format_statement("FSX26Y26"), kDefaultFormat);
  EXPECT_EQ(parse_unit_statement("momm"), Unit::millimetre);
  EXPECT_EQ(parse_unit_statement("MOIN"), Unit::inch);
  EXPECT_FALSE(parse_unit_statement("MOINX"));
}

TEST(GerberFormatTest, Coordinates) {
  // With 2 integer and 4 decimal digits, omitted trailing zeros are padded back to six digits, so
  // "12" reads as 120000, while leading omission leaves it at 12. A decimal point overrides
  // omission: "1.5" is 15000 steps. Half a step (.00005) rounds away from zero, and 2^53 still
  // passes where 2^53 + 1 is refused.
  AxisFormat trailing{1, 0, 2, 4};
  AxisFormat leading{0, 0, 2, 4};
  struct Case {
    const char* text;
    AxisFormat axis;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"12", trailing, 120000},   {"-12", trailing, -120000}, {"12", leading, 12},
      {"1.5", leading, 15000},    {".00005", leading, 1},     {"-.00005", leading, -1},
      {"5.", leading, 50000},     {".", leading, std::nullopt}, {"", leading, std::nullopt},
      {"-", leading, std::nullopt}, {"1.2.3", leading, std::nullopt}, {"+7", leading, 7},
      {"9007199254740992", leading, 9007199254740992}, {"9007199254740993", leading, std::nullopt},
      {"00000000000000000000000001", leading, 1}, {"1e5", leading, std::nullopt},
      {".000049", leading, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_coordinate(c.text, c.axis), c.want) << c.text;
  // 10000 steps at 4 decimals are one inch.
  EXPECT_DOUBLE_EQ(to_millimetres(10000, leading, Unit::inch), 25.4);
  EXPECT_DOUBLE_EQ(to_millimetres(15000, leading, Unit::millimetre), 1.5);
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
