#pragma once
// Small formatting helpers for messages (g++ 12 has no <format>).

#include <charconv>
#include <cmath>
#include <cstdint>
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

// A decimal number as a float parser reads it: optional sign, digits with an
// optional point and exponent, or inf/nan. Overflow reads as infinity, underflow as 0.
inline std::optional<double> read_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace tw2::file_metadata::gerber
