#include "tw2/dispatch/arg_readers.hpp"

#include "tw2/settings/settings_json.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::dispatch {
namespace {

bool fits(const nlohmann::json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
  return false;
}

}  // namespace

std::optional<std::string> unsigned_fault(const nlohmann::json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_integer() || v.is_number_unsigned())
    return fits(v, max) ? std::nullopt : std::optional(value_error_text(v, expected));
  return type_error_text(v, expected);
}

nlohmann::json arg_error(const CommandArgs& args, std::string_view key, std::string_view reason) {
  return fill("invalid args `{}` for command `{}`: {}", {key, args.command ? args.command->name : "", reason});
}

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fill("boolean `{}`", {v.get<bool>() ? "true" : "false"});
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fill("integer `{}`", {v.dump()});
    case nlohmann::json::value_t::number_float: return fill("floating point `{}`", {settings::plain_float_text(v.get<double>())});
    case nlohmann::json::value_t::string: return fill("string {}", {v.dump()});
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string type_error_text(const nlohmann::json& value, std::string_view expected) {
  return fill("invalid type: {}, expected {}", {describe_json_value(value), expected});
}

std::string value_error_text(const nlohmann::json& value, std::string_view expected) {
  return fill("invalid value: {}, expected {}", {describe_json_value(value), expected});
}

std::expected<std::size_t, std::string> unit_variant(const nlohmann::json& value,
                                                     std::initializer_list<std::string_view> names) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(fill("invalid value: map, expected map with a single key", {}));
    name = value.begin().key();
  } else {
    return std::unexpected(type_error_text(value, "string or map"));
  }
  std::size_t index = 0;
  for (auto n : names) {
    if (n == name) {
      // The member names the variant; only a known one has its value read.
      if (value.is_object() && !value.begin().value().is_null())
        return std::unexpected(type_error_text(value.begin().value(), "unit"));
      return index;
    }
    ++index;
  }
  std::string expected;
  if (names.size() == 2) {
    expected = fill("`{}` or `{}`", {*names.begin(), *(names.begin() + 1)});
  } else {
    expected = "one of ";
    bool first = true;
    for (auto n : names) {
      if (!first) expected += ", ";
      expected += fill("`{}`", {n});
      first = false;
    }
  }
  return std::unexpected(fill("unknown variant `{}`, expected {}", {name, expected}));
}

ArgResult<std::string> read_string(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(arg_error(args, key, fill("command {} missing required key {}", {args.command ? args.command->name : "", key})));
  if (!v->is_string()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a string")));
  return v->get<std::string>();
}

ArgResult<std::optional<std::string>> read_opt_string(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a string")));
  return std::optional(v->get<std::string>());
}

ArgResult<std::optional<std::string>> read_opt_uuid(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a formatted UUID string")));
  auto parsed = vcs::parse_uuid_text(v->get<std::string>());
  if (!parsed) return std::unexpected(arg_error(args, key, "UUID parsing failed: " + parsed.error()));
  return std::optional(*parsed);
}

ArgResult<std::string> read_uuid(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(arg_error(args, key, fill("command {} missing required key {}", {args.command ? args.command->name : "", key})));
  if (v->is_null()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a formatted UUID string")));
  auto r = read_opt_uuid(args, key);
  if (!r) return std::unexpected(r.error());
  return **r;
}

ArgResult<std::optional<bool>> read_opt_bool(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a boolean")));
  return std::optional(v->get<bool>());
}

ArgResult<bool> read_bool(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(arg_error(args, key, fill("command {} missing required key {}", {args.command ? args.command->name : "", key})));
  if (!v->is_boolean()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a boolean")));
  return v->get<bool>();
}

ArgResult<std::uint64_t> read_u64(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(arg_error(args, key, fill("command {} missing required key {}", {args.command ? args.command->name : "", key})));
  if (auto fault = unsigned_fault(*v, UINT64_MAX, "u64")) return std::unexpected(arg_error(args, key, *fault));
  return v->is_number_unsigned() ? v->get<std::uint64_t>() : static_cast<std::uint64_t>(v->get<std::int64_t>());
}

ArgResult<std::uint64_t> read_usize(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(arg_error(args, key, fill("command {} missing required key {}", {args.command ? args.command->name : "", key})));
  if (auto fault = unsigned_fault(*v, UINT64_MAX, "usize")) return std::unexpected(arg_error(args, key, *fault));
  return v->is_number_unsigned() ? v->get<std::uint64_t>() : static_cast<std::uint64_t>(v->get<std::int64_t>());
}

ArgResult<std::optional<std::uint32_t>> read_opt_u32(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>();
  if (auto fault = unsigned_fault(*v, UINT32_MAX, "u32")) return std::unexpected(arg_error(args, key, *fault));
  return std::optional(static_cast<std::uint32_t>(v->get<std::int64_t>()));
}

ArgResult<std::optional<std::uint64_t>> read_opt_usize(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  if (auto fault = unsigned_fault(*v, UINT64_MAX, "usize")) return std::unexpected(arg_error(args, key, *fault));
  return std::optional(v->is_number_unsigned() ? v->get<std::uint64_t>()
                                               : static_cast<std::uint64_t>(v->get<std::int64_t>()));
}

namespace {

// A list of texts whose elements a type error names as `element`.
ArgResult<std::vector<std::string>> text_list(const CommandArgs& args, std::string_view key, const nlohmann::json& v,
                                              std::string_view element) {
  if (!v.is_array()) return std::unexpected(arg_error(args, key, type_error_text(v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(arg_error(args, key, type_error_text(e, element)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

nlohmann::json missing_key(const CommandArgs& args, std::string_view key) {
  return arg_error(args, key, fill("command {} missing required key {}", {args.command ? args.command->name : "", key}));
}

}  // namespace

ArgResult<std::optional<std::vector<std::string>>> read_opt_string_list(const CommandArgs& args,
                                                                        std::string_view key) {
  const auto* v = args.get(key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
  auto list = text_list(args, key, *v, "a string");
  if (!list) return std::unexpected(list.error());
  return std::optional(std::move(*list));
}

ArgResult<std::vector<std::string>> read_string_list(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(missing_key(args, key));
  return text_list(args, key, *v, "a string");
}

ArgResult<std::vector<std::string>> read_path_list(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(missing_key(args, key));
  return text_list(args, key, *v, "path string");
}

ArgResult<std::vector<std::uint8_t>> read_byte_list(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v) return std::unexpected(missing_key(args, key));
  if (!v->is_array()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a sequence")));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(v->size());
  for (const auto& b : *v) {
    if (auto fault = unsigned_fault(b, 255, "u8")) return std::unexpected(arg_error(args, key, *fault));
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return bytes;
}

std::optional<nlohmann::json> read_opt_json(const CommandArgs& args, std::string_view key) {
  const auto* v = args.get(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

std::string lossy_text(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest valid sequence starting here, else one replacement byte.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len)
      if (is_valid_utf8(s.substr(i, len))) {
        n = len;
        break;
      }
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::expected<std::string, std::string> path_reply_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return text;
}

nlohmann::json json_error(std::string_view message) { return fill("JSON error: {}", {message}); }

std::expected<std::string, std::string> reply_json_text(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    // Texts reach a reply checked except file-system paths, so a text the
    // writer refuses is a path that is not UTF-8.
    return std::unexpected(json_error("path contains invalid UTF-8 characters").dump());
  }
}

}  // namespace tw2::dispatch
