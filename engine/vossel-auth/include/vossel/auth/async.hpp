#pragma once
// The authentication operations for the engine's coroutines. Each runs its
// blocking body (network, files, lock waits) as a request task
// (request_task.hpp): a thread of its own with the caller's call context and
// token store scope in force, so no runtime worker and none of the runtime's
// few blocking threads waits on an identity provider. Dropping the awaiting
// coroutine does not stop a body that has started: a refresh that was sent
// finishes and stores its result.
//
// A body that ends abnormally becomes the message-kind transport error "the
// authentication task failed: {reason}" (empty credentials for the steps
// that never fail).

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "vossel/auth/request_tokens.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/sign_in.hpp"

namespace vossel::auth {

asio::awaitable<StoreResult<SealingKey>> co_token_encryption_key();

asio::awaitable<RequestTokens> co_resolve_request_tokens(PartitionId repository, std::string host, std::string identity,
                                                         std::string supplied_identity_token,
                                                         std::string supplied_access_token, AuthSettings settings);

asio::awaitable<RequestCredentials> co_request_credentials(PartitionId repository, std::string host,
                                                           std::string identity, std::string supplied_identity_token,
                                                           std::string supplied_access_token, AuthSettings settings);

asio::awaitable<TransportResult<std::string>> co_exchange_for_repository_token(
    std::string host, AuthSettings settings, std::string identity, std::string supplied_login_token,
    std::string supplied_access_token, PartitionId repository);

asio::awaitable<void> co_remove_refused_token(AuthSettings settings, std::string identity, std::string host,
                                              std::string supplied_login_token, PartitionId repository,
                                              std::string refused_token);

// The sign-in as one task of the caller's coroutine (inside the caller's
// engine call, whose context its events and log lines reach): the provider's
// requests and the token store's work run as tasks of their own, the pauses
// between polls are timers, so no runtime thread is held while it waits.
asio::awaitable<TransportResult<SignedInIdentity>> co_login_to_remote(SignInRequest request);
// The same with the entry's outcome record (sign_in.hpp).
asio::awaitable<SignInOutcome> co_sign_in_entry(SignInRequest request);

}  // namespace vossel::auth
