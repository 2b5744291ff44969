#pragma once
// One user's stored token: finding and opening it for a host, building and
// storing the record of a new token, and refreshing it under the store lock.
//
// Host check of a stored record: its token may go to a host when the host
// lies within `acceptable_root_domains` (domain_checks.hpp); a record whose
// list is empty may go only to the host of its own entry's server (the host
// of the endpoint key), never to any host.
//
// Everything blocks the calling thread; safe from any thread. Lock order as
// in token_store.hpp.

#include <string>
#include <string_view>
#include <vector>

#include "vossel/auth/oidc_flows.hpp"
#include "vossel/auth/token_map.hpp"

namespace vossel::auth {

// The authentication URL with every trailing "/" removed.
std::string endpoint_key(std::string_view auth_url);

// Whether `record`, stored under `key`, may be sent to `host`.
bool record_admits_host(const IdentityToken& record, std::string_view key, std::string_view host);

// The plain stored token of `identity` at `auth_url` that may go to `host`.
// NoTokenStored for an empty endpoint, an empty identity, no record, or a
// record whose host check fails. Reads the file only when nothing is cached.
StoreResult<std::string> load_user_token(std::string_view host, std::string_view auth_url, std::string_view identity);

// A supplied identity token wins; with only an access token supplied,
// NoTokenStored (the caller works with the access token); else the stored one.
StoreResult<std::string> load_authentication_token(std::string_view host, std::string_view auth_url,
                                                   std::string_view identity, std::string_view supplied_identity_token,
                                                   std::string_view supplied_access_token);

// The record of a freshly obtained token: `root_domains` followed by the host
// of `auth_url`, the token sealed with the store's key.
StoreResult<IdentityToken> build_identity_record(const std::vector<std::string>& root_domains,
                                                 std::string_view auth_url, std::string_view user_id,
                                                 std::string_view plain_token);

// Stores `record` for `identity` under the endpoint key of `auth_url` (the map
// is reread under the locks first). With `replace_all` clear, a stored
// record's refresh token, scope and refresh expiry are kept.
StoreResult<void> refresh_and_store_user_token(IdentityToken record, std::string_view auth_url,
                                               std::string_view identity, bool replace_all);

// The refresh task's body: refreshes the stored token of `identity` that the
// caller holds as `expired_token`, once across threads and processes (a
// token replaced meanwhile is answered without a grant). The refresh token
// is removed from the file before the grant is sent, restored when the grant
// was not sent, replaced or kept on success, and dropped when the issuer
// refused it or the grant failed after sending.
StoreResult<std::string> refresh_user_token(std::string_view auth_url, OidcFlows& flows, std::string_view identity,
                                            std::string_view expired_token);

}  // namespace vossel::auth
