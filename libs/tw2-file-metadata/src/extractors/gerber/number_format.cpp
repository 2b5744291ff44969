#include "tw2/file_metadata/extractors/gerber/number_format.hpp"

#include <string>

#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

namespace tw2::file_metadata::gerber {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_format_digit(char c) { return c >= '0' && c <= '7'; }

// Appends one decimal digit to `value`; false once past the coordinate bound.
bool push_digit(std::int64_t& value, char c) {
  value = value * 10 + (c - '0');
  return value <= kMaxCoordinate;
}
}  // namespace

double power_of_ten(int digits) {
  static constexpr double table[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7};
  return digits >= 0 && digits <= 7 ? table[digits] : 1.0;
}

std::optional<CoordinateFormat> parse_format_statement(std::string_view word) {
  const std::string text = ascii_upper(trim_white_space(word));
  if (!text.starts_with("FS")) return std::nullopt;
  const auto x = text.find('X', 2);
  if (x == std::string::npos) return std::nullopt;
  AxisFormat axis;
  for (std::size_t k = 2; k < x; ++k) {
    switch (text[k]) {
      case 'A': axis.notation = 0; break;
      case 'I': axis.notation = 1; break;
      case 'L':
      case 'D': axis.zero_omission = 0; break;
      case 'T': axis.zero_omission = 1; break;
      default: break;
    }
  }
  std::string_view rest = std::string_view(text).substr(x);
  if (rest.size() < 6 || rest[0] != 'X' || !is_format_digit(rest[1]) || !is_format_digit(rest[2]) ||
      rest[3] != 'Y' || !is_format_digit(rest[4]) || !is_format_digit(rest[5]))
    return std::nullopt;
  if (rest.size() > 6 && is_digit(rest[6])) return std::nullopt;
  CoordinateFormat format{axis, axis};
  format.x.integer_digits = static_cast<std::uint8_t>(rest[1] - '0');
  format.x.decimal_digits = static_cast<std::uint8_t>(rest[2] - '0');
  format.y.integer_digits = static_cast<std::uint8_t>(rest[4] - '0');
  format.y.decimal_digits = static_cast<std::uint8_t>(rest[5] - '0');
  return format;
}

std::optional<Unit> parse_unit_statement(std::string_view word) {
  const std::string text = ascii_upper(trim_white_space(word));
  if (text == "MOMM") return Unit::millimetre;
  if (text == "MOIN") return Unit::inch;
  return std::nullopt;
}

std::optional<std::int64_t> parse_coordinate(std::string_view text, const AxisFormat& axis) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  const auto point = text.find('.');
  if (point != std::string_view::npos) {
    std::string_view whole = text.substr(0, point), fraction = text.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    for (char c : whole)
      if (!is_digit(c)) return std::nullopt;
    for (char c : fraction)
      if (!is_digit(c)) return std::nullopt;
    // Exact decimal shift: no binary rounding can move a half.
    for (char c : whole)
      if (!push_digit(value, c)) return std::nullopt;
    for (int k = 0; k < axis.decimal_digits; ++k)
      if (!push_digit(value, k < static_cast<int>(fraction.size()) ? fraction[k] : '0')) return std::nullopt;
    if (fraction.size() > axis.decimal_digits && fraction[axis.decimal_digits] >= '5') {
      if (++value > kMaxCoordinate) return std::nullopt;
    }
  } else {
    if (text.empty()) return std::nullopt;
    for (char c : text)
      if (!is_digit(c)) return std::nullopt;
    for (char c : text)
      if (!push_digit(value, c)) return std::nullopt;
    const std::size_t width = std::size_t{axis.integer_digits} + axis.decimal_digits;
    if (axis.zero_omission == 1)
      for (std::size_t k = text.size(); k < width; ++k)
        if (!push_digit(value, '0')) return std::nullopt;
  }
  return negative ? -value : value;
}

double to_millimetres(std::int64_t value, const AxisFormat& axis, Unit unit) {
  double mm = static_cast<double>(value) / power_of_ten(axis.decimal_digits);
  return unit == Unit::inch ? mm * 25.4 : mm;
}

}  // namespace tw2::file_metadata::gerber
