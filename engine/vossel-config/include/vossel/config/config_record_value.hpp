#pragma once
// TOML values as the engine's configuration records hold them: the keys a
// record does not name are kept here, with their values, so that a rewrite of
// the file puts them back. The type is the engine's own, so that users of the
// records never see the TOML library.
//
// Plain values: no shared state, no lock.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vossel::config {

// A date, time or date-time value, kept in its TOML text form
// (for example "1979-05-27T07:32:00Z").
struct TomlDateTime {
  std::string text;
  bool operator==(const TomlDateTime&) const = default;
};

struct TomlValue;
using TomlArray = std::vector<TomlValue>;
// Ordered by key, byte order: the order in which kept keys are written.
using TomlTable = std::map<std::string, TomlValue, std::less<>>;

// One TOML value. Integers from the signed 64-bit range are `std::int64_t`;
// the reader gives `std::uint64_t` only for integers above that range.
struct TomlValue {
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, TomlDateTime, TomlArray,
               TomlTable>
      value;
  bool operator==(const TomlValue&) const = default;
};

// A failure of reading or writing configuration TOML; `message` is the text a
// user sees (the caller adds which file it was).
struct ConfigTomlError {
  enum class Kind {
    Parse,   // the text is not TOML, or not the shape the record needs
    Format,  // the record cannot be written as TOML
  };
  Kind kind = Kind::Parse;
  std::string message;
  bool operator==(const ConfigTomlError&) const = default;
};

// Parses a whole TOML document (UTF-8 text). Integers up to 18446744073709551615
// are accepted. On failure the message names the position.
std::expected<TomlTable, ConfigTomlError> parse_toml_document(std::string_view text);

// How a found value shows in the record decoders' type errors: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "datetime",
// "sequence", "map".
std::string describe_toml_value(const TomlValue& value);

}  // namespace vossel::config
