/*
 * Checks that fixed-decimal text uses a point even while a comma-decimal locale is active.
 */
#include <gtest/gtest.h>

#include "vossel/base/decimal_text.hpp"
#include "vossel/testing/decimal_comma_locale.hpp"

namespace vossel::base {
namespace {

TEST(DecimalText, FixedDecimalsKeepAPointUnderACommaLocale) {
  vossel::testing::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.active());
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // 0.125 is an exact binary tie and goes to the even digit, 0.12; 59.999 carries into 60.00.
  for (const Case& c : {Case{2.0, 1, "2.0"}, Case{0.125, 2, "0.12"}, Case{1.2345, 3, "1.234"}, Case{59.999, 2, "60.00"},
                        Case{0.0, 3, "0.000"}, Case{1234567.5, 1, "1234567.5"}}) {
    EXPECT_EQ(fixed_decimal_text(c.value, c.decimals), c.text) << c.value;
  }
}

}  // namespace
}  // namespace vossel::base
