#include "vossel/auth/token_map.hpp"

#include <cstdio>
#include <limits>
#include <variant>

#include "vossel/config/config_record_value.hpp"
#include "vossel/config/identity_record.hpp"

namespace vossel::auth {
namespace {

void append_toml_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

using config::TomlArray;
using config::TomlTable;
using config::TomlValue;

std::string invalid_type(const TomlValue& found, std::string_view wanted) {
  return "invalid type: " + config::describe_toml_value(found) + ", expected " + std::string(wanted);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::expected<IdentityToken, std::string> decode_record(const TomlValue& value) {
  auto decoded = config::decode_identity_token(value);
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  IdentityToken record;
  record.user_id = std::move(decoded->user_id);
  record.token = std::move(decoded->token);
  record.acceptable_root_domains = std::move(decoded->acceptable_root_domains);
  record.refresh_token = std::move(decoded->refresh_token);
  // Held signed in memory; an expiry past the signed range is as good as never.
  const std::uint64_t expires = decoded->refresh_expires.value_or(0);
  record.refresh_expires = expires > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(expires);
  record.scope = std::move(decoded->scope);
  return record;
}

// An entry is a table, or an array of its two values in field order. Every
// present value is checked before an absent key is reported.
std::expected<RemoteIdentity, std::string> decode_entry(const TomlValue& value) {
  const TomlValue* remote = nullptr;
  const TomlValue* tokens = nullptr;
  if (const auto* table = std::get_if<TomlTable>(&value.value)) {
    if (auto it = table->find("remote"); it != table->end()) remote = &it->second;
    if (auto it = table->find("token"); it != table->end()) tokens = &it->second;
  } else if (const auto* array = std::get_if<TomlArray>(&value.value)) {
    if (array->size() != 2)
      return std::unexpected("invalid length " + std::to_string(array->size()) +
                             ", expected struct RemoteIdentity with 2 elements");
    remote = &(*array)[0];
    tokens = &(*array)[1];
  } else {
    return std::unexpected(invalid_type(value, "struct RemoteIdentity"));
  }
  RemoteIdentity entry;
  if (remote) {
    const auto* text = std::get_if<std::string>(&remote->value);
    if (!text) return std::unexpected(invalid_type(*remote, "a string"));
    entry.remote = *text;
  }
  if (tokens) {
    const auto* list = std::get_if<TomlArray>(&tokens->value);
    if (!list) return std::unexpected(invalid_type(*tokens, "a sequence"));
    for (const auto& element : *list) {
      auto record = decode_record(element);
      if (!record) return std::unexpected(std::move(record).error());
      entry.token.push_back(std::move(*record));
    }
  }
  if (!remote) return std::unexpected(missing_field("remote"));
  if (!tokens) return std::unexpected(missing_field("token"));
  return entry;
}

}  // namespace

std::expected<TokenMap, std::string> parse_token_map(std::string_view text) {
  auto doc = config::parse_toml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error().message));
  auto remotes = doc->find("remotes");
  if (remotes == doc->end()) return std::unexpected(missing_field("remotes"));
  const auto* list = std::get_if<TomlArray>(&remotes->second.value);
  if (!list) return std::unexpected(invalid_type(remotes->second, "a sequence"));
  TokenMap map;
  for (const auto& element : *list) {
    auto entry = decode_entry(element);
    if (!entry) return std::unexpected(std::move(entry).error());
    map.push_back(std::move(*entry));
  }
  return map;
}

std::string serialize_token_map(const TokenMap& map) {
  if (map.empty()) return "remotes = []\n";
  std::string out;
  for (const auto& remote : map) {
    out += "[[remotes]]\nremote = ";
    append_toml_string(out, remote.remote);
    out += '\n';
    if (remote.token.empty()) out += "token = []\n";
    out += '\n';
    for (const auto& rec : remote.token) {
      out += "[[remotes.token]]\nuser_id = ";
      append_toml_string(out, rec.user_id);
      out += "\ntoken = ";
      append_toml_string(out, rec.token);
      out += "\nacceptable_root_domains = [";
      for (std::size_t i = 0; i < rec.acceptable_root_domains.size(); ++i) {
        if (i) out += ", ";
        append_toml_string(out, rec.acceptable_root_domains[i]);
      }
      out += "]\n";
      if (rec.refresh_token) {
        out += "refresh_token = ";
        append_toml_string(out, *rec.refresh_token);
        out += '\n';
      }
      if (rec.refresh_expires != 0) out += "refresh_expires = " + std::to_string(rec.refresh_expires) + "\n";
      if (rec.scope) {
        out += "scope = ";
        append_toml_string(out, *rec.scope);
        out += '\n';
      }
      out += '\n';
    }
  }
  return out;
}

const IdentityToken* find_identity_token(const TokenMap* map, std::string_view remote, std::string_view user_id) {
  if (!map) return nullptr;
  for (const auto& entry : *map) {
    if (entry.remote != remote) continue;
    for (const auto& rec : entry.token)
      if (rec.user_id == user_id) return &rec;
    return nullptr;
  }
  return nullptr;
}

IdentityToken* find_identity_token(TokenMap* map, std::string_view remote, std::string_view user_id) {
  return const_cast<IdentityToken*>(find_identity_token(static_cast<const TokenMap*>(map), remote, user_id));
}

}  // namespace vossel::auth
