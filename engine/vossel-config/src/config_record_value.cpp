// Reading TOML through toml++, which throws: every call into it stays inside
// this file and its errors become values here.
#include "vossel/config/config_record_value.hpp"

#include <toml++/toml.h>

#include <charconv>
#include <limits>
#include <optional>
#include <sstream>

namespace vossel::config {
namespace {

// toml++ holds integers as signed 64-bit values and refuses anything larger,
// but configuration integers run to 2^64-1. Such a literal is rewritten into a
// string carrying this marker and turned back into an unsigned integer below;
// U+0001 never appears in a hand-written configuration string.
constexpr std::string_view kBigIntegerMarker = "\x01u64:";
constexpr std::string_view kTooBigText = "is not representable in 64 bits";

std::string position_text(const toml::source_region& region) {
  return "line " + std::to_string(region.begin.line) + ", column " +
         std::to_string(region.begin.column);
}

// Byte offset of the start of 1-based `line` in `text`, or npos.
std::size_t line_offset(std::string_view text, std::size_t line) {
  std::size_t offset = 0;
  for (std::size_t current = 1; current < line; ++current) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return offset;
    ++offset;
  }
  return offset;
}

bool is_digit_or_underscore(char c) { return (c >= '0' && c <= '9') || c == '_'; }

// Rewrites the over-large integer the reader complained about, when it is an
// unsigned decimal that fits in 64 bits. Returns false when it cannot.
bool rewrite_big_integer(std::string& text, const toml::parse_error& error) {
  std::string_view description = error.description();
  auto open = description.find('\'');
  auto close = open == std::string_view::npos ? open : description.find('\'', open + 1);
  if (close == std::string_view::npos) return false;
  std::string literal(description.substr(open + 1, close - open - 1));
  std::string digits;
  for (char c : literal) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return false;  // signed, hexadecimal and the like stay refused
    digits.push_back(c);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return false;

  std::size_t start = line_offset(text, error.source().begin.line);
  if (start == std::string::npos) return false;
  std::size_t stop = text.find('\n', start);
  if (stop == std::string::npos) stop = text.size();
  // The number as a whole token on its line; the reader reports it without
  // its digit separators, so tokens are compared with theirs removed.
  char quote = 0;  // the open string's quote character, if inside one
  for (std::size_t at = start; at < stop;) {
    char c = text[at];
    if (quote != 0) {
      if (quote == '"' && c == '\\') ++at;  // skip the escaped character
      else if (c == quote) quote = 0;
      ++at;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++at;
      continue;
    }
    if (c == '#') break;
    if (!is_digit_or_underscore(text[at]) || (at > start && (is_digit_or_underscore(text[at - 1]) ||
                                                              text[at - 1] == '-' ||
                                                              text[at - 1] == '+'))) {
      ++at;
      continue;
    }
    std::size_t end_of_token = at;
    std::string stripped;
    while (end_of_token < stop && is_digit_or_underscore(text[end_of_token])) {
      if (text[end_of_token] != '_') stripped.push_back(text[end_of_token]);
      ++end_of_token;
    }
    std::size_t before = at;
    while (before > start && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
    std::size_t after = end_of_token;
    while (after < stop && (text[after] == ' ' || text[after] == '\t')) ++after;
    // A bare key of digits looks the same; what follows it tells them apart.
    bool key_position = after < stop && (text[after] == '=' || text[after] == '.');
    // Only in a value position: after "=", inside an array, or opening a line
    // of an array that spans several.
    bool value_position = !key_position &&
                          (before == start || text[before - 1] == '=' ||
                           text[before - 1] == '[' || text[before - 1] == ',');
    if (value_position && stripped == digits) {
      text.replace(at, end_of_token - at, "\"\\u0001u64:" + digits + "\"");
      return true;
    }
    at = end_of_token;
  }
  return false;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TomlValue convert(const toml::node& node, bool big_integers_marked);

TomlTable convert_table(const toml::table& table, bool big_integers_marked) {
  TomlTable out;
  for (const auto& [key, node] : table) {
    out.emplace(std::string(key.str()), convert(node, big_integers_marked));
  }
  return out;
}

TomlValue convert(const toml::node& node, bool big_integers_marked) {
  switch (node.type()) {
    case toml::node_type::table:
      return TomlValue{convert_table(*node.as_table(), big_integers_marked)};
    case toml::node_type::array: {
      TomlArray out;
      for (const auto& element : *node.as_array()) {
        out.push_back(convert(element, big_integers_marked));
      }
      return TomlValue{std::move(out)};
    }
    case toml::node_type::string: {
      const std::string& text = node.as_string()->get();
      if (big_integers_marked && text.starts_with(kBigIntegerMarker)) {
        std::uint64_t value = 0;
        std::string_view digits = std::string_view(text).substr(kBigIntegerMarker.size());
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return TomlValue{value};
      }
      return TomlValue{text};
    }
    case toml::node_type::integer:
      return TomlValue{static_cast<std::int64_t>(node.as_integer()->get())};
    case toml::node_type::floating_point:
      return TomlValue{node.as_floating_point()->get()};
    case toml::node_type::boolean:
      return TomlValue{node.as_boolean()->get()};
    case toml::node_type::date:
      return TomlValue{TomlDateTime{streamed(node.as_date()->get())}};
    case toml::node_type::time:
      return TomlValue{TomlDateTime{streamed(node.as_time()->get())}};
    case toml::node_type::date_time:
      return TomlValue{TomlDateTime{streamed(node.as_date_time()->get())}};
    case toml::node_type::none:
      break;
  }
  return TomlValue{TomlTable{}};
}

}  // namespace

std::expected<TomlTable, ConfigTomlError> parse_toml_document(std::string_view text) {
  std::string working(text);
  bool marked = false;
  // Each pass rewrites one over-large integer; the bound only guards against a
  // reader that keeps reporting the same place.
  for (std::size_t pass = 0; pass <= working.size(); ++pass) {
    try {
      toml::table table = toml::parse(std::string_view(working));
      return convert_table(table, marked);
    } catch (const toml::parse_error& error) {
      if (std::string_view(error.description()).find(kTooBigText) != std::string_view::npos &&
          rewrite_big_integer(working, error)) {
        marked = true;
        continue;
      }
      return std::unexpected(ConfigTomlError{
          ConfigTomlError::Kind::Parse,
          std::string(error.description()) + " at " + position_text(error.source())});
    } catch (const std::exception& error) {
      return std::unexpected(ConfigTomlError{ConfigTomlError::Kind::Parse, error.what()});
    }
  }
  return std::unexpected(ConfigTomlError{ConfigTomlError::Kind::Parse, "integer out of range"});
}

}  // namespace vossel::config
