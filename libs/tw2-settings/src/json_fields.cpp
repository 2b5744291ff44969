/*
 * Checks single JSON values and turns them into settings types, or into an error text. Each
 * converter tests the value's type before reading it, and on a mismatch returns what type_error
 * builds from describe and the expected type. The functions share no state. The field tables of
 * json_fields.hpp call them one value at a time.
 */
#include "json_fields.hpp"

#include "tw2/settings/settings_json.hpp"

namespace tw2::settings::detail {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      // Unlike dump, this never shows an exponent: 1e20 is spelled out in digits and ends in `.0`.
      return "floating point `" + plain_float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
      // would throw in the middle of building an error text.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::string type_error(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::expected<bool, std::string> json_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> json_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> json_u64(const Json& value) {
  // This test must come first: is_number_integer is also true for unsigned numbers, and one above
  // the signed range would be spoiled by the int64 read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u64");
    return static_cast<std::uint64_t>(v);
  }
  // Floating point numbers end here too, so 2.0 is refused although it is whole.
  return std::unexpected(type_error(value, "u64"));
}

std::expected<std::vector<std::string>, std::string> json_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(type_error(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  // One item that is not a string, null included, fails the whole list.
  for (const Json& item : value) {
    auto s = json_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::size_t, std::string> json_variant(const Json& value,
                                                     const std::vector<std::string_view>& names) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // Also refuses an empty object, so the begin() calls below have a member to point at.
    if (value.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    name = value.begin().key();
  } else {
    return std::unexpected(type_error(value, "string or map"));
  }
  // Names match exactly, including case.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    // The member names the variant; only a known one has its value read.
    if (value.is_object() && !value.begin().value().is_null())
      return std::unexpected(type_error(value.begin().value(), "unit"));
    return i;
  }
  std::string expected;
  // Two names read "`a` or `b`"; any other count reads "one of `a`, `b`, `c`".
  if (names.size() == 2) {
    expected = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += "`" + std::string(names[i]) + "`";
    }
  }
  return std::unexpected("unknown variant `" + name + "`, expected " + expected);
}

}  // namespace tw2::settings::detail
