#pragma once
// Numbers in log and message texts with a fixed count of decimals and always
// a decimal point: the desktop's toolkit sets LC_NUMERIC from the user's
// environment, which printf-style formatting would follow.

#include <string>

namespace vossel::base {

// `value` rounded to `decimals` digits after the point ("2.00", "0.1").
std::string fixed_decimal_text(double value, int decimals);

}  // namespace vossel::base
