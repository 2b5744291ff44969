#pragma once
// Coordinate format (FS) and unit (MO, G70/G71) of a Gerber file, and how a
// coordinate text becomes a whole number of last-digit units and then
// millimetres.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw2::file_metadata::gerber {

// Largest coordinate magnitude: keeps every value exact as a double.
inline constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 53;

struct AxisFormat {
  std::uint8_t zero_omission = 0;  // 0 leading zeros omitted, 1 trailing
  std::uint8_t notation = 0;       // 0 absolute, 1 incremental
  std::uint8_t integer_digits = 2;
  std::uint8_t decimal_digits = 6;
  bool operator==(const AxisFormat&) const = default;
};

struct CoordinateFormat {
  AxisFormat x;
  AxisFormat y;
  bool operator==(const CoordinateFormat&) const = default;
};

// FSLAX26Y26.
inline constexpr CoordinateFormat kDefaultFormat{};

enum class Unit : std::uint8_t { inch, millimetre };
enum class UnitSource : std::uint8_t { mo = 0, g70_g71 = 1, fallback = 2 };

// An FS word, or nothing when unreadable.
std::optional<CoordinateFormat> parse_format_statement(std::string_view word);
// "MOMM" or "MOIN" exactly (ASCII case ignored, trimmed), or nothing.
std::optional<Unit> parse_unit_statement(std::string_view word);
// A coordinate in last-digit units; nothing when empty, malformed or beyond
// 2^53 in magnitude. Decimal texts round half away from zero.
std::optional<std::int64_t> parse_coordinate(std::string_view text, const AxisFormat& axis);
// Last-digit units of an axis to millimetres.
double to_millimetres(std::int64_t value, const AxisFormat& axis, Unit unit);
// 10^digits, digits 0..7.
double power_of_ten(int digits);

}  // namespace tw2::file_metadata::gerber
