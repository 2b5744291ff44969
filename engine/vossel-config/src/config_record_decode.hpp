#pragma once
// Decoding of record fields from TOML values, with the reader's messages:
// "invalid type: {found}, expected {wanted}", "invalid value: ...",
// "missing field `k`", "duplicate field `k`", "invalid length n, expected ...".
// Each message is followed by " in `path`" when the place is not the top.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/config/config_record_value.hpp"

namespace vossel::config::detail {

using DecodeResult = std::expected<void, ConfigTomlError>;
template <class T>
using Decoded = std::expected<T, ConfigTomlError>;

// A path that is never printed: decoders whose messages carry no place.
inline constexpr std::string_view kUnplaced = "\x01";

ConfigTomlError decode_error(std::string message, std::string_view path);

// "string \"x\"", "integer `5`", "map", "sequence" and so on.
std::string describe(const TomlValue& value);

std::string join_path(std::string_view path, std::string_view key);

// One field of a record: its primary key and, where it has one, its alias.
struct FieldName {
  std::string_view primary;
  std::string_view alias = {};
};

// A record's table split into its named fields (by primary key) and the rest.
struct RecordFields {
  TomlTable named;
  TomlTable other;
};

// Splits `value` (a table, or where `positional` an array of the values in
// field order) for the record `record_name`. Refuses a field given under both
// of its names.
Decoded<RecordFields> split_record(const TomlValue& value, std::string_view record_name,
                                   std::span<const FieldName> fields, bool positional,
                                   std::string_view path);

// Field readers: absent keys give std::nullopt; a present value of the wrong
// kind is an error naming the field's path.
Decoded<std::optional<std::string>> read_string(const RecordFields& fields, std::string_view key,
                                                std::string_view path);
Decoded<std::optional<bool>> read_bool(const RecordFields& fields, std::string_view key,
                                       std::string_view path);
Decoded<std::optional<std::uint64_t>> read_u64(const RecordFields& fields, std::string_view key,
                                               std::string_view path);
Decoded<std::optional<std::vector<std::string>>> read_string_list(const RecordFields& fields,
                                                                  std::string_view key,
                                                                  std::string_view path);

// Reads a value that must be one of `names` (as a string, or as a table with
// exactly that one key); gives its index.
Decoded<std::optional<std::size_t>> read_variant(const RecordFields& fields, std::string_view key,
                                                 std::string_view enum_name,
                                                 std::span<const std::string_view> names,
                                                 std::string_view path);

// Lower- or upper-case hexadecimal text of exactly `out.size()` bytes.
DecodeResult decode_hex(std::string_view text, std::span<std::uint8_t> out, std::string_view path);

ConfigTomlError missing_field(std::string_view key, std::string_view path);

// Unwraps a required field.
template <class T>
Decoded<T> require(Decoded<std::optional<T>> field, std::string_view key, std::string_view path) {
  if (!field) return std::unexpected(std::move(field.error()));
  if (!*field) return std::unexpected(missing_field(key, path));
  return std::move(**field);
}

}  // namespace vossel::config::detail
