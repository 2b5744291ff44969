// Reading TOML through toml++, which throws: every call into it stays inside
// this file and its errors become values here.
#include "vossel/config/config_record_value.hpp"

#include <toml++/toml.h>

#include <charconv>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace vossel::config {
namespace {

// toml++ holds integers as signed 64-bit values and refuses anything larger,
// but configuration integers run to 2^64-1. Such a literal is rewritten into a
// string carrying this marker and turned back into an unsigned integer below.
// Only strings at the places rewritten are turned back: a string of the file
// that happens to hold the marker stays a string.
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

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `literal` without digit separators and sign, lower-cased: how the token is
// compared with the reader's report.
std::string token_key(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (c != '_' && c != '+') out.push_back(lower(c));
  }
  return out;
}

// The value of an unsigned TOML integer literal (decimal, or with a 0x, 0o or
// 0b prefix) that fits in 64 bits.
std::optional<std::uint64_t> unsigned_literal(std::string_view key) {
  int base = 10;
  if (key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'o' || key[1] == 'b')) {
    base = key[1] == 'x' ? 16 : key[1] == 'o' ? 8 : 2;
    key.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value, base);
  if (key.empty() || ec != std::errc{} || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Where a rewritten integer's string starts, as the reader counts: line, and
// column in code points, both from 1.
using Place = std::pair<std::uint32_t, std::uint32_t>;
using Places = std::set<Place>;

std::uint32_t column_of(std::string_view line, std::size_t offset) {
  std::uint32_t column = 1;
  for (char c : line.substr(0, offset)) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
  }
  return column;
}

// Rewrites the over-large integer the reader complained about, when it is an
// unsigned integer that fits in 64 bits, and gives where its string starts.
std::optional<Place> rewrite_big_integer(std::string& text, const toml::parse_error& error) {
  std::string_view description = error.description();
  auto open = description.find('\'');
  auto close = open == std::string_view::npos ? open : description.find('\'', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view literal = description.substr(open + 1, close - open - 1);
  if (literal.find('-') != std::string_view::npos) return std::nullopt;  // negative stays refused
  std::string wanted = token_key(literal);
  std::optional<std::uint64_t> value = unsigned_literal(wanted);
  if (!value) return std::nullopt;

  std::size_t start = line_offset(text, error.source().begin.line);
  if (start == std::string::npos) return std::nullopt;
  std::size_t stop = text.find('\n', start);
  if (stop == std::string::npos) stop = text.size();
  // The number as a whole token on its line; the reader reports it without
  // its digit separators (and sign), so tokens are compared the same way.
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
    if (c < '0' || c > '9' ||
        (at > start && (is_word_char(text[at - 1]) || text[at - 1] == '-'))) {
      ++at;
      continue;
    }
    std::size_t token_start = at > start && text[at - 1] == '+' ? at - 1 : at;
    std::size_t end_of_token = at;
    while (end_of_token < stop && is_word_char(text[end_of_token])) ++end_of_token;
    std::string key = token_key(std::string_view(text).substr(at, end_of_token - at));
    std::size_t before = token_start;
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
    if (value_position && key == wanted) {
      text.replace(token_start, end_of_token - token_start,
                   "\"\\u0001u64:" + std::to_string(*value) + "\"");
      return Place{error.source().begin.line,
                   column_of(std::string_view(text).substr(start), token_start - start)};
    }
    at = end_of_token;
  }
  return std::nullopt;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TomlValue convert(const toml::node& node, const Places& big_integers);

TomlTable convert_table(const toml::table& table, const Places& big_integers) {
  TomlTable out;
  for (const auto& [key, node] : table) {
    out.emplace(std::string(key.str()), convert(node, big_integers));
  }
  return out;
}

TomlValue convert(const toml::node& node, const Places& big_integers) {
  switch (node.type()) {
    case toml::node_type::table:
      return TomlValue{convert_table(*node.as_table(), big_integers)};
    case toml::node_type::array: {
      TomlArray out;
      for (const auto& element : *node.as_array()) {
        out.push_back(convert(element, big_integers));
      }
      return TomlValue{std::move(out)};
    }
    case toml::node_type::string: {
      const std::string& text = node.as_string()->get();
      const toml::source_position& begin = node.source().begin;
      if (text.starts_with(kBigIntegerMarker) && big_integers.contains({begin.line, begin.column})) {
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
  Places big_integers;
  // Each pass rewrites one over-large integer; the bound only guards against a
  // reader that keeps reporting the same place.
  for (std::size_t pass = 0; pass <= working.size(); ++pass) {
    try {
      toml::table table = toml::parse(std::string_view(working));
      return convert_table(table, big_integers);
    } catch (const toml::parse_error& error) {
      if (std::string_view(error.description()).find(kTooBigText) != std::string_view::npos) {
        if (auto place = rewrite_big_integer(working, error)) {
          big_integers.insert(*place);
          continue;
        }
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
