#pragma once
// The TOML writer of the configuration records. Records are first laid out as
// tables whose keys keep the record's writing order; kept keys (TomlTable)
// come after the named ones in key order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vossel/config/config_record_value.hpp"

namespace vossel::config::detail {

struct OutValue;
// A key and its value; not a std::pair, which the variant below would need
// complete before OutValue is (clang rejects that).
struct OutEntry;
using OutTable = std::vector<OutEntry>;
using OutArray = std::vector<OutValue>;
struct OutValue {
  std::variant<TomlValue, OutTable, OutArray> value;
};
struct OutEntry {
  std::string first;
  OutValue second;
};

OutValue lift(const TomlValue& value);

inline void put(OutTable& table, std::string_view key, OutValue value) {
  table.emplace_back(std::string(key), std::move(value));
}
inline void put(OutTable& table, std::string_view key, const std::optional<std::string>& value) {
  if (value) put(table, key, OutValue{TomlValue{*value}});
}
inline void put(OutTable& table, std::string_view key, const std::optional<bool>& value) {
  if (value) put(table, key, OutValue{TomlValue{*value}});
}
inline void put(OutTable& table, std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) put(table, key, OutValue{TomlValue{*value}});
}

// Appends the kept keys, skipping any that the record now names itself (a
// caller may have put one there) so that no key is written twice.
void put_extra(OutTable& table, const TomlTable& extra);

// The document text; fails only on text that is not valid UTF-8.
std::expected<std::string, ConfigTomlError> write_document(const OutTable& table);

}  // namespace vossel::config::detail
