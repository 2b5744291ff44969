#pragma once
// The claims the engine reads from a JSON Web Token. Nothing is verified (no
// signature, expiry, audience or issuer check): the servers verify tokens, the
// engine reads them to learn the identity, the expiry and the domains.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossel::auth {

struct JWTUserInfo {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;  // a single text becomes a one-entry list
  std::uint64_t exp = 0;         // seconds since the epoch
  std::optional<std::string> name;
  bool has_identity = false;  // `identity` present (any JSON value but null)
  std::optional<std::string> identity;  // its text when it is one
  bool has_namespaced_identity = false;  // a "<uri>/claims/identity" claim
  std::optional<std::string> namespaced_identity;
  std::string namespaced_identity_claim;  // that claim's name
  std::optional<std::string> preferred_username;
  std::optional<bool> is_service_account;
  std::vector<std::string> root_domains;             // `root_domains`
  std::vector<std::string> namespaced_root_domains;  // "<uri>/claims/root_domains"
};

// Why a token could not be read; names no part of the token.
struct JwtError {
  std::string message;
};

// Three base64url segments; the header's `alg` one of the JWA signature
// names (never "none"); the claims an object with `iss`, `sub`, `aud`, `exp`.
std::expected<JWTUserInfo, JwtError> decode_jwt_claims(std::string_view token);

// The claim that names the identity: the first of `identity` and the
// namespaced identity claim that holds a JSON text (others are skipped),
// else `sub`.
struct IdentityClaim {
  std::string claim;
  std::string identity;
};
IdentityClaim token_identity_claim(const JWTUserInfo& info);

// The entries of both root-domain claims, plain first.
std::vector<std::string> token_root_domains(const JWTUserInfo& info);

struct TokenClaims {
  std::string identity;
  std::string display_name;
  std::string token;
  std::string user_name;
  std::uint64_t expiry_ms = 0;  // `exp` x 1000, saturating
  bool is_service_account = false;
};

std::expected<TokenClaims, JwtError> read_token_claims(std::string_view token);

// Whether the token expires at or before the wall clock's current
// millisecond. A token whose claims cannot be read counts as not expired.
bool token_is_expired(std::string_view token);

}  // namespace vossel::auth
