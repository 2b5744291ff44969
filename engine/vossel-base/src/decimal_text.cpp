/*
 * Formats a number with a fixed count of decimals, regardless of locale; "?" means the text
 * exceeded 64 characters.
 */
#include "vossel/base/decimal_text.hpp"

#include <charconv>

namespace vossel::base {

std::string fixed_decimal_text(double value, int decimals) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (written.ec != std::errc()) return "?";
  return std::string(text, written.ptr);
}

}  // namespace vossel::base
