#pragma once
// The token map file, "tokenstore.toml": its records and their TOML form.
//
//   [[remotes]]
//   remote = "https://auth.example.com"
//   [[remotes.token]]
//   user_id = "alice"
//   token = "<sealed>"
//   acceptable_root_domains = ["example.com"]
//   refresh_token = "<sealed>"     # only when present
//   refresh_expires = 1700000000000  # only when not 0
//   scope = "openid"               # only when present
//
// An entry without records is written with `token = []`; an empty map as
// `remotes = []`. The writer emits exactly these keys in this order; the
// reader requires `remotes`, `remote`, `token`, `user_id` and the record's
// `token`, ignores unknown keys, and reads missing optional keys as empty. It
// also takes an entry or a record as an array of its values in field order.
// Its complaints read "missing field `k`", "invalid type: {found}, expected
// {wanted}", "invalid value: ..." and "invalid length n, expected ...".
// Tokens in the map are always sealed (sealing.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossel::auth {

struct IdentityToken {
  std::string user_id;
  std::string token;  // sealed
  std::vector<std::string> acceptable_root_domains;
  std::optional<std::string> refresh_token;  // sealed
  std::int64_t refresh_expires = 0;          // ms since the epoch; 0: none
  std::optional<std::string> scope;
  bool operator==(const IdentityToken&) const = default;
};

struct RemoteIdentity {
  std::string remote;
  std::vector<IdentityToken> token;
  bool operator==(const RemoteIdentity&) const = default;
};

using TokenMap = std::vector<RemoteIdentity>;

// The reader's complaint on failure; no partial map.
std::expected<TokenMap, std::string> parse_token_map(std::string_view text);
std::string serialize_token_map(const TokenMap& map);

// The first entry whose `remote` equals `remote` and in it the first record of
// `user_id`; null when either is missing or `map` is null.
const IdentityToken* find_identity_token(const TokenMap* map, std::string_view remote, std::string_view user_id);
IdentityToken* find_identity_token(TokenMap* map, std::string_view remote, std::string_view user_id);

}  // namespace vossel::auth
