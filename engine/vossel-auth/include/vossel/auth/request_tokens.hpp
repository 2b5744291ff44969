#pragma once
// The tokens a server request carries, and the request-credentials step.
//
// Authentication token: the user's login token (supplied by the caller, or
// from the token store, refreshed once it has expired). Authorization token:
// a repository token (supplied, from the process-wide cache, from the store,
// or from a token exchange at the identity provider). The cache mutex
// serialises every repository-token exchange of the process; it is taken
// before the store lock (token_store.hpp).
//
// Everything blocks the calling thread; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "vossel/auth/oidc_flows.hpp"

namespace vossel::auth {

// A server's authentication settings: its authentication URL (empty for a
// server without authentication) and its flows.
struct AuthSettings {
  std::string auth_url;
  SharedOidcFlows flows;
};

struct RequestTokens {
  std::string authentication_token;
  std::string authorization_token;
  std::string identity;
  std::optional<TransportError> exchange_error;
};

struct RequestCredentials {
  std::string authentication_token;
  std::string authorization_token;
  std::string identity;
};

// The tokens of a request for repository `repository` (all zero: none) on
// `host`. A failed exchange leaves the authentication token set and the
// error in `exchange_error`; a failed resolution leaves both texts empty.
RequestTokens resolve_request_tokens(const PartitionId& repository, std::string_view host, std::string_view identity,
                                     std::string_view supplied_identity_token, std::string_view supplied_access_token,
                                     const AuthSettings& settings);

// Picks an identity (the given one, else every stored identity of the
// endpoint in order) and answers the first that resolves without error.
TransportResult<RequestTokens> load_login_token_for_exchange(const PartitionId& repository, std::string_view host,
                                                             std::optional<std::string> identity,
                                                             const AuthSettings& settings);

// `login_token` when it has not expired; else the refreshed stored token.
// The refresh runs as a request task (request_task.hpp); one that ends
// without an answer fails with "The token refresh task ended without an
// answer".
TransportResult<std::string> ensure_fresh_login_token(std::string_view login_token, const AuthSettings& settings,
                                                      std::string_view identity, std::string_view host);

// The repository token of `repository` for `host`.
TransportResult<std::string> exchange_for_repository_token(std::string_view host, const AuthSettings& settings,
                                                           std::string_view identity,
                                                           std::string_view supplied_login_token,
                                                           std::string_view supplied_access_token,
                                                           const PartitionId& repository);

// Forgets a repository token a server refused, in the cache and the store.
void remove_refused_token(const AuthSettings& settings, std::string_view identity, std::string_view host,
                          std::string_view supplied_login_token, const PartitionId& repository,
                          std::string_view refused_token);

// An unsigned identity token (issuer and audience "vossel-unsigned-identity",
// HS256 under an empty key) as both tokens, for a named identity at a server
// without authentication when nothing was supplied; nullopt otherwise.
std::optional<RequestCredentials> make_unsigned_identity_token(std::string_view auth_url, std::string_view identity,
                                                               std::string_view supplied_identity_token,
                                                               std::string_view supplied_access_token);

// What a request carries; never fails (empty texts when nothing resolves).
RequestCredentials request_credentials(const PartitionId& repository, std::string_view host, std::string_view identity,
                                       std::string_view supplied_identity_token, std::string_view supplied_access_token,
                                       const AuthSettings& settings);

// Empties the authorization-token cache and the selection log memory (tests).
void clear_authorization_cache();

}  // namespace vossel::auth
