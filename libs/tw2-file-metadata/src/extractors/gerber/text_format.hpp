#pragma once
// Small formatting helpers for messages (g++ 12 has no <format>).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::file_metadata::gerber {

// Shortest decimal text that reads back as `value` ("13", "2.5", "1e+300").
inline std::string shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// A code with at least two digits: 4 -> "04", 100 -> "100".
inline std::string two_digits(std::uint64_t code) {
  std::string s = std::to_string(code);
  return s.size() < 2 ? "0" + s : s;
}

// strtod in the "C" locale: what from_chars leaves out of range (infinity or
// 0), read the same whatever decimal point the process locale has.
inline double c_strtod(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

// Digits with at most one point and an optional sign, read whatever the
// process locale (overflow reads as infinity, underflow as 0).
inline double plain_decimal(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data() + (!text.empty() && text[0] == '+'), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return c_strtod(text);
  return v;
}

// A decimal number as a float parser reads it: optional sign, digits with an
// optional point and exponent, or inf/nan. Overflow reads as infinity, underflow as 0.
inline std::optional<double> read_decimal(std::string_view text) {
  // One sign only: "+-1" is no number.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty() || text[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return c_strtod(text);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace tw2::file_metadata::gerber
