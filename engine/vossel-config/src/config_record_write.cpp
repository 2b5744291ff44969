#include "config_record_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::config::detail {
namespace {


class Writer {
 public:
  std::expected<std::string, ConfigTomlError> document(const OutTable& table) {
    body(table, "");
    if (failure_) return std::unexpected(*failure_);
    return std::move(out_);
  }

 private:
  static bool is_section(const OutValue& value) {
    if (std::holds_alternative<OutTable>(value.value)) return true;
    const auto* array = std::get_if<OutArray>(&value.value);
    return array && !array->empty() &&
           std::all_of(array->begin(), array->end(), [](const OutValue& element) {
             return std::holds_alternative<OutTable>(element.value);
           });
  }

  void fail(std::string message) {
    if (!failure_) failure_ = ConfigTomlError{ConfigTomlError::Kind::Format, std::move(message)};
  }

  std::string quoted(std::string_view text) {
    if (!error_set::is_valid_utf8(text)) fail("string is not valid UTF-8");
    std::string out = "\"";
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
          } else {
            out += c;
          }
      }
    }
    return out + "\"";
  }

  std::string key(std::string_view name) {
    bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    return bare ? std::string(name) : quoted(name);
  }

  static std::string float_text(double number) {
    if (std::isnan(number)) return "nan";
    if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string text(buffer, ec == std::errc{} ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }

  std::string scalar(const TomlValue& value) {
    struct Text {
      Writer& writer;
      std::string operator()(const std::string& text) { return writer.quoted(text); }
      std::string operator()(std::int64_t number) { return std::to_string(number); }
      std::string operator()(std::uint64_t number) { return std::to_string(number); }
      std::string operator()(double number) { return float_text(number); }
      std::string operator()(bool flag) { return flag ? "true" : "false"; }
      std::string operator()(const TomlDateTime& stamp) { return stamp.text; }
      std::string operator()(const TomlArray& array) { return writer.inline_value(lift(TomlValue{array})); }
      std::string operator()(const TomlTable& table) { return writer.inline_value(lift(TomlValue{table})); }
    };
    return std::visit(Text{*this}, value.value);
  }

  std::string inline_value(const OutValue& value) {
    if (const auto* leaf = std::get_if<TomlValue>(&value.value)) return scalar(*leaf);
    if (const auto* table = std::get_if<OutTable>(&value.value)) {
      if (table->empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < table->size(); ++i) {
        if (i > 0) out += ", ";
        out += key((*table)[i].first) + " = " + inline_value((*table)[i].second);
      }
      return out + " }";
    }
    const auto& array = std::get<OutArray>(value.value);
    std::string out = "[";
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out += ", ";
      out += inline_value(array[i]);
    }
    return out + "]";
  }

  void header(std::string_view open, const std::string& path, std::string_view close) {
    if (!out_.empty()) out_ += "\n";
    out_ += open;
    out_ += path;
    out_ += close;
    out_ += "\n";
  }

  // Plain keys first, then sub-tables and arrays of tables: a plain key after
  // a section header would belong to that section.
  void body(const OutTable& table, const std::string& path) {
    for (const auto& [name, value] : table) {
      if (!is_section(value)) out_ += key(name) + " = " + inline_value(value) + "\n";
    }
    for (const auto& [name, value] : table) {
      if (!is_section(value)) continue;
      std::string inner = path.empty() ? key(name) : path + "." + key(name);
      if (const auto* sub = std::get_if<OutTable>(&value.value)) {
        header("[", inner, "]");
        body(*sub, inner);
      } else {
        for (const auto& element : std::get<OutArray>(value.value)) {
          header("[[", inner, "]]");
          body(std::get<OutTable>(element.value), inner);
        }
      }
    }
  }

  std::string out_;
  std::optional<ConfigTomlError> failure_;
};

}  // namespace

OutValue lift(const TomlValue& value) {
  if (const auto* table = std::get_if<TomlTable>(&value.value)) {
    OutTable out;
    for (const auto& [name, element] : *table) out.emplace_back(name, lift(element));
    return OutValue{std::move(out)};
  }
  if (const auto* array = std::get_if<TomlArray>(&value.value)) {
    OutArray out;
    for (const auto& element : *array) out.push_back(lift(element));
    return OutValue{std::move(out)};
  }
  return OutValue{value};
}

void put_extra(OutTable& table, const TomlTable& extra) {
  std::size_t named = table.size();
  for (const auto& [name, value] : extra) {
    bool taken = std::any_of(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(named),
                             [&](const auto& entry) { return entry.first == name; });
    if (!taken) put(table, name, lift(value));
  }
}

std::expected<std::string, ConfigTomlError> write_document(const OutTable& table) {
  return Writer{}.document(table);
}

}  // namespace vossel::config::detail
