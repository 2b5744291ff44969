#include "vossel/auth/token_map.hpp"

#include <toml++/toml.h>

#include <cstdio>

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

std::expected<std::string, std::string> required_string(const toml::table& t, std::string_view key,
                                                        std::string_view where) {
  const auto* v = t.get(key);
  if (!v) return std::unexpected("missing key `" + std::string(key) + "` in " + std::string(where));
  const auto* s = v->as_string();
  if (!s) return std::unexpected("key `" + std::string(key) + "` in " + std::string(where) + " is not a string");
  return s->get();
}

std::expected<std::optional<std::string>, std::string> optional_string(const toml::table& t, std::string_view key) {
  const auto* v = t.get(key);
  if (!v) return std::optional<std::string>{};
  const auto* s = v->as_string();
  if (!s) return std::unexpected("key `" + std::string(key) + "` is not a string");
  return std::optional<std::string>(s->get());
}

}  // namespace

std::expected<TokenMap, std::string> parse_token_map(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const auto* remotes = doc.get("remotes");
  if (!remotes) return std::unexpected(std::string("missing key `remotes`"));
  const auto* list = remotes->as_array();
  if (!list) return std::unexpected(std::string("key `remotes` is not an array"));
  TokenMap map;
  for (const auto& node : *list) {
    const auto* entry = node.as_table();
    if (!entry) return std::unexpected(std::string("an element of `remotes` is not a table"));
    RemoteIdentity remote;
    auto key = required_string(*entry, "remote", "remotes");
    if (!key) return std::unexpected(key.error());
    remote.remote = std::move(*key);
    const auto* tokens = entry->get("token");
    if (!tokens) return std::unexpected(std::string("missing key `token` in remotes"));
    const auto* token_list = tokens->as_array();
    if (!token_list) return std::unexpected(std::string("key `token` in remotes is not an array"));
    for (const auto& tnode : *token_list) {
      const auto* rec = tnode.as_table();
      if (!rec) return std::unexpected(std::string("an element of `remotes.token` is not a table"));
      IdentityToken record;
      auto user = required_string(*rec, "user_id", "remotes.token");
      if (!user) return std::unexpected(user.error());
      record.user_id = std::move(*user);
      auto sealed = required_string(*rec, "token", "remotes.token");
      if (!sealed) return std::unexpected(sealed.error());
      record.token = std::move(*sealed);
      if (const auto* domains = rec->get("acceptable_root_domains")) {
        const auto* arr = domains->as_array();
        if (!arr) return std::unexpected(std::string("key `acceptable_root_domains` is not an array"));
        for (const auto& d : *arr) {
          const auto* s = d.as_string();
          if (!s) return std::unexpected(std::string("an element of `acceptable_root_domains` is not a string"));
          record.acceptable_root_domains.push_back(s->get());
        }
      }
      auto refresh = optional_string(*rec, "refresh_token");
      if (!refresh) return std::unexpected(refresh.error());
      record.refresh_token = std::move(*refresh);
      if (const auto* exp = rec->get("refresh_expires")) {
        const auto* i = exp->as_integer();
        if (!i) return std::unexpected(std::string("key `refresh_expires` is not an integer"));
        record.refresh_expires = i->get();
      }
      auto scope = optional_string(*rec, "scope");
      if (!scope) return std::unexpected(scope.error());
      record.scope = std::move(*scope);
      remote.token.push_back(std::move(record));
    }
    map.push_back(std::move(remote));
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
