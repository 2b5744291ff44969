/*
 * Turns parsed TOML values into the typed fields of a record and reports failures as
 * ConfigTomlError values instead of throwing. split_record comes first: it files a table's
 * entries, or an array's elements, under primary field names, and the read_ functions then look
 * values up by those names. An absent field is a success holding an empty optional, so the caller
 * decides whether that is an error, for example through require. The path argument is threaded
 * through to the messages: field readers extend it with their key, while split_record and
 * decode_hex use it as given.
 */
#include "config_record_decode.hpp"

#include <charconv>

namespace vossel::config::detail {
namespace {

std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  // Keeps a whole number recognisable as a float: 3.0 is converted to "3" and becomes "3.0". Text
  // with an exponent, such as "1e+20", is left alone, and the "n" in the set does the same for
  // "inf" and "nan".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_type(const TomlValue& found, std::string_view wanted) {
  return "invalid type: " + describe(found) + ", expected " + std::string(wanted);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

// The pointer refers into `fields`, so it is usable only while that record lives. `key` must be a
// primary name, because split_record stores aliased entries under their primary.
const TomlValue* find(const RecordFields& fields, std::string_view key) {
  auto it = fields.named.find(key);
  return it == fields.named.end() ? nullptr : &it->second;
}

// Returns -1 for anything that is not a hex digit; decode_hex uses that as its validity test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole UTF-8 sequence that starts at `at`, so that a message quoting it
// stays valid text.
std::string_view character_at(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3. A stray continuation byte
  // (0x80 to 0xBF) counts as 1, and substr clamps a sequence cut off by the end of the text.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return text.substr(at, length);
}

}  // namespace

ConfigTomlError decode_error(std::string message, std::string_view path) {
  // An empty path means the top of the document; both it and kUnplaced leave the message without a
  // suffix. With path "net.port" the message ends in " in `net.port`".
  if (!path.empty() && path != kUnplaced) message += " in `" + std::string(path) + "`";
  return ConfigTomlError{ConfigTomlError::Kind::Parse, std::move(message)};
}

ConfigTomlError missing_field(std::string_view key, std::string_view path) {
  return decode_error("missing field `" + std::string(key) + "`", path);
}

std::string join_path(std::string_view path, std::string_view key) {
  // The marker must survive nesting unchanged. If a key were appended to it, decode_error would no
  // longer recognise it and would print it.
  if (path == kUnplaced) return std::string(kUnplaced);
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

std::string describe(const TomlValue& value) {
  // Signed and unsigned integers share one wording, so a message does not reveal which alternative
  // held the number.
  struct Describe {
    std::string operator()(const std::string& text) const { return "string \"" + text + "\""; }
    std::string operator()(std::int64_t number) const {
      return "integer `" + std::to_string(number) + "`";
    }
    std::string operator()(std::uint64_t number) const {
      return "integer `" + std::to_string(number) + "`";
    }
    std::string operator()(double number) const {
      return "floating point `" + float_text(number) + "`";
    }
    std::string operator()(bool flag) const {
      return std::string("boolean `") + (flag ? "true" : "false") + "`";
    }
    std::string operator()(const TomlDateTime&) const { return "datetime"; }
    std::string operator()(const TomlArray&) const { return "sequence"; }
    std::string operator()(const TomlTable&) const { return "map"; }
  };
  return std::visit(Describe{}, value.value);
}

Decoded<RecordFields> split_record(const TomlValue& value, std::string_view record_name,
                                   std::span<const FieldName> fields, bool positional,
                                   std::string_view path) {
  std::string wanted = "struct " + std::string(record_name);
  RecordFields out;
  if (const auto* table = std::get_if<TomlTable>(&value.value)) {
    for (const auto& [key, element] : *table) {
      const FieldName* match = nullptr;
      for (const auto& field : fields) {
        // An empty alias means the field has none. Without that check, a quoted empty key in the
        // table would match every such field.
        if (key == field.primary || (!field.alias.empty() && key == field.alias)) match = &field;
      }
      if (match == nullptr) {
        // Unknown keys are not refused here; they are handed back so the caller can judge them.
        out.other.emplace(key, element);
        continue;
      }
      // emplace fails when the primary name is already taken, which happens when a table gives
      // both the primary and the alias. The message names the primary whichever spelling came
      // second.
      if (!out.named.emplace(std::string(match->primary), element).second) {
        return std::unexpected(
            decode_error("duplicate field `" + std::string(match->primary) + "`", path));
      }
    }
    return out;
  }
  if (const auto* array = std::get_if<TomlArray>(&value.value); array && positional) {
    // The positional form has no way to omit a field: two elements for three fields is an error,
    // even if the caller treats the third as optional.
    if (array->size() != fields.size()) {
      return std::unexpected(decode_error("invalid length " + std::to_string(array->size()) +
                                              ", expected " + wanted + " with " +
                                              std::to_string(fields.size()) + " elements",
                                          path));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out.named.emplace(std::string(fields[i].primary), (*array)[i]);
    }
    return out;
  }
  // An array also ends up here when `positional` is false, and is reported as a "sequence".
  return std::unexpected(decode_error(invalid_type(value, wanted), path));
}

Decoded<std::optional<std::string>> read_string(const RecordFields& fields, std::string_view key,
                                                std::string_view path) {
  const TomlValue* value = find(fields, key);
  if (value == nullptr) return std::optional<std::string>{};
  if (const auto* text = std::get_if<std::string>(&value->value)) return *text;
  return std::unexpected(decode_error(invalid_type(*value, "a string"), join_path(path, key)));
}

Decoded<std::optional<bool>> read_bool(const RecordFields& fields, std::string_view key,
                                       std::string_view path) {
  const TomlValue* value = find(fields, key);
  if (value == nullptr) return std::optional<bool>{};
  if (const auto* flag = std::get_if<bool>(&value->value)) return *flag;
  return std::unexpected(decode_error(invalid_type(*value, "a boolean"), join_path(path, key)));
}

Decoded<std::optional<std::uint64_t>> read_u64(const RecordFields& fields, std::string_view key,
                                               std::string_view path) {
  const TomlValue* value = find(fields, key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  // Integers arrive in two alternatives: parse_toml_document yields an unsigned one only for
  // literals above the signed range, such as 9223372036854775808, while 5 arrives signed. Both
  // have to be accepted.
  if (const auto* big = std::get_if<std::uint64_t>(&value->value)) return *big;
  if (const auto* number = std::get_if<std::int64_t>(&value->value)) {
    // A negative number has the right type but the wrong range, hence "invalid value" below and
    // not "invalid type".
    if (*number >= 0) return static_cast<std::uint64_t>(*number);
    return std::unexpected(decode_error(
        "invalid value: integer `" + std::to_string(*number) + "`, expected u64",
        join_path(path, key)));
  }
  return std::unexpected(decode_error(invalid_type(*value, "u64"), join_path(path, key)));
}

Decoded<std::optional<std::vector<std::string>>> read_string_list(const RecordFields& fields,
                                                                  std::string_view key,
                                                                  std::string_view path) {
  const TomlValue* value = find(fields, key);
  if (value == nullptr) return std::optional<std::vector<std::string>>{};
  const auto* array = std::get_if<TomlArray>(&value->value);
  if (array == nullptr) {
    return std::unexpected(decode_error(invalid_type(*value, "a sequence"), join_path(path, key)));
  }
  std::vector<std::string> out;
  for (const auto& element : *array) {
    const auto* text = std::get_if<std::string>(&element.value);
    if (text == nullptr) {
      // One element of another type fails the whole list, and the path names the list, not the
      // element's index. An empty array is a present, empty list, distinct from an absent key.
      return std::unexpected(
          decode_error(invalid_type(element, "a string"), join_path(path, key)));
    }
    out.push_back(*text);
  }
  return out;
}

Decoded<std::optional<std::size_t>> read_variant(const RecordFields& fields, std::string_view key,
                                                 std::string_view enum_name,
                                                 std::span<const std::string_view> names,
                                                 std::string_view path) {
  const TomlValue* value = find(fields, key);
  if (value == nullptr) return std::optional<std::size_t>{};
  std::string place = join_path(path, key);
  // The result is a position in `names`, so callers depend on the order of that list. Index 0 is a
  // valid answer; test the optional for presence, not the number for truth.
  auto by_name = [&](std::string_view name) -> Decoded<std::optional<std::size_t>> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(decode_error(
        "unknown variant `" + std::string(name) + "`, expected " + one_of(names), place));
  };
  if (const auto* text = std::get_if<std::string>(&value->value)) return by_name(*text);
  if (const auto* table = std::get_if<TomlTable>(&value->value)) {
    // This also guards the begin() dereference below against an empty table.
    if (table->size() != 1) {
      return std::unexpected(decode_error(
          "wanted exactly 1 element, found " + std::to_string(table->size()) + " elements", place));
    }
    const auto& [name, inner] = *table->begin();
    // The name is judged before its value: an unknown name is reported as
    // such, with the accepted names, whatever it holds.
    auto index = by_name(name);
    if (!index) return index;
    // The table form carries no payload: `{ fast = {} }` is accepted like "fast", while `{ fast =
    // 1 }` gives "invalid type: integer `1`, expected unit variant".
    const auto* unit = std::get_if<TomlTable>(&inner.value);
    if (unit == nullptr || !unit->empty()) {
      return std::unexpected(decode_error(invalid_type(inner, "unit variant"), place));
    }
    return index;
  }
  return std::unexpected(
      decode_error(invalid_type(*value, "enum " + std::string(enum_name)), place));
}

DecodeResult decode_hex(std::string_view text, std::span<std::uint8_t> out, std::string_view path) {
  // Parity is tested before the exact length, so 3 characters for a 2-byte output are reported as
  // an odd count.
  if (text.size() % 2 != 0) return std::unexpected(decode_error("Odd number of digits", path));
  if (text.size() != out.size() * 2) {
    return std::unexpected(decode_error("Invalid string length", path));
  }
  // All characters are checked before any byte is written, so `out` is untouched on failure and
  // hex_digit cannot return -1 in the loop below. The reported position is a byte offset counted
  // from 0.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit(text[i]) < 0) {
      return std::unexpected(decode_error(
          "Invalid character '" + std::string(character_at(text, i)) + "' at position " +
              std::to_string(i),
          path));
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit of each pair is the high half: "a3" gives 10 * 16 + 3 = 163.
    out[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  }
  return {};
}

}  // namespace vossel::config::detail

namespace vossel::config {

// Makes the wording used in decode errors available outside the detail namespace.
std::string describe_toml_value(const TomlValue& value) { return detail::describe(value); }

}  // namespace vossel::config
