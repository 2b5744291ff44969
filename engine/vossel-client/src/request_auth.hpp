#pragma once
// The sign-in side of the client's server calls (private): the identity a
// call acts as, and the token its gRPC calls carry.
//
// A call's identity is its globals' identity, recorded for the call's
// execution context while the call runs; code below the call (the remote
// wiring) reads it back from the context it runs in.
//
// The token: the server's authentication settings come from its environment
// service (its `auth_url`), then the request-credentials step of the sign-in
// code picks the tokens (an unsigned identity token for a named identity at
// a server without authentication; else the stored login token, refreshed
// when expired, and the repository token exchanged for it). The calls send
// the repository token, else the login token; none when nothing resolves
// (the server then refuses a call that needs one). Never fails: a server
// whose environment cannot be read gets calls without a token.

#include <cstdint>
#include <string>

#include "vossel/auth/request_tokens.hpp"
#include "vossel/grpc/authorization.hpp"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/grpc/service_client.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::client::detail {

// What a call acts as: its identity and the two credential texts its
// caller supplied with it (an identity token and an access token, the
// globals' `supplied_credential_1` and `_2`), which take precedence over the
// token store's. Credentials without an identity are not used.
struct CallIdentity {
  std::string identity;
  std::string supplied_identity_token;
  std::string supplied_access_token;
  bool supplies_credentials() const { return !supplied_identity_token.empty() || !supplied_access_token.empty(); }
};

// Records `identity` for `context` until forget_call_identity.
void record_call_identity(const storage::ExecutionContext* context, CallIdentity identity);
void forget_call_identity(const storage::ExecutionContext* context);
// The identity of the call whose context the caller runs in; empty outside
// a call or for a call without one.
std::string current_call_identity();
// The same with the call's supplied credentials.
CallIdentity current_call_credentials();

// The token source of a gRPC client of `url` for `repository` (all zero:
// none) acting as `identity`; the credentials the current call supplied for
// that identity go with it.
grpc::ObtainAuthorization request_authorization(std::string url, storage::Id16 repository, std::string identity);

// The identity a connection to `url` for `repository` (all zero: none)
// signs in as when the call names none: the identity of the stored token the
// request-credentials step picks, through the same caches as the calls'
// tokens (empty: none). Fails with `Disconnected` when the server's
// environment cannot be read.
asio::awaitable<grpc::TransportResult<std::string>> signed_in_identity(std::string url, storage::Id16 repository);

// Forgets `refused`, a repository token the server of `url` refused for
// `repository`, in the process's cache and in the token store, so that the
// next token of that repository is exchanged anew (nothing is forgotten for
// credentials the call supplied). A call naming no identity forgets the
// token of the one signed_in_identity picks. Never fails.
asio::awaitable<grpc::TransportResult<void>> forget_refused_authorization(std::string url, storage::Id16 repository,
                                                                     CallIdentity call, std::string refused);

// The refusal hook of the token source request_authorization makes for the
// same arguments: forgets a refused repository token
// (forget_refused_authorization). None for no repository, or when the call
// supplied an access token of its own (it is the caller's to replace).
grpc::ForgetRefusedAuthorization refusal_hook(std::string url, storage::Id16 repository, std::string identity);

// Gives `options` the token source and refusal hook of the remote
// `remote_url` for `options.repository`, acting as the calling call's
// identity (a service reached at an address its remote advertised takes
// the remote's tokens).
void take_remote_tokens(grpc::ServiceClientOptions& options, const std::string& remote_url);

// The settings of a server's authentication URL: its registered
// implementation; an empty URL: no authentication; a URL that does not
// resolve (no scheme, or none registered for it): the URL with flows whose
// every operation fails with that reason (stored tokens are still found
// under it).
auth::AuthSettings auth_settings_of(std::string auth_url);
// The settings of a server's identity provider as its environment advertises
// them: the issuer names the provider's tokens in the token store.
auth::AuthSettings identity_provider_settings(const grpc::Oidc& advertised);

// Counts the sign-ins of the process: clients kept across calls (the
// revision services) are rebuilt once it moved, so a token stored by a
// sign-in is sent at once rather than after the next refresh.
std::uint64_t credentials_generation();
void note_credentials_replaced();

// What identifies the server and identity to the channel's token cache;
// calls that supply credentials of their own get a source of their own per
// pair (named by a number, never by the texts).
std::string token_source_name(const std::string& url, const std::string& identity);

}  // namespace vossel::client::detail
