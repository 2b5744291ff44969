#pragma once
// The gRPC implementation of `StorageTransport` for "grpc" and "grpcs"
// remotes, on one shared channel of the storage URL.
//
// Sessions: ids count up from 1; a session keeps its repository identifier
// and correlation id, and reads its bearer token from its authorization
// context at each request (a refreshed token reaches open sessions); while
// the context holds no valid token, its calls, streamed ones included, fail
// with NotAuthenticated and nothing is sent. Every
// call of a session carries "vossel-partition-bin" and "kvt-repository-id-bin"
// (always, also all zeros), "x-morrane-correlation-id" when the id is a
// non-empty valid header value, and "authorization" as the call frame allows.
//
// Unary storage calls (query, verify, the mutable calls) map a failure status
// by the storage table: PERMISSION_DENIED, UNAUTHENTICATED as
// map_remote_status_error; UNIMPLEMENTED -> "Other" "unsupported: {op}";
// UNAVAILABLE -> SlowDown (and a channel that is down is reconnected); every
// other code -> "Other" "{op}: {status}". A refused token (streams too) is
// handed to the refusal hook and the session's next request carries a new
// one. verify and mutable_load map
// NOT_FOUND to NotFound. A session id that is not open fails with "Other"
// "gRPC session not found" before anything is sent.
//
// Streamed calls go through one worker per session and kind. A worker opens
// its stream once the channel is ready; a channel that cannot get there ends
// it as a refused call (UNKNOWN "Service was not ready: {cause}", logged as
// "{kind} request failed: {status}"), and its requests fail with
// Disconnected.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vossel/grpc/authorization.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::grpc {

struct StorageClientOptions {
  std::string storage_url;
  std::string server;   // identifies the server to the token source
  std::string service;  // the service part of the authorization key
  bool has_credentials = false;
  ObtainAuthorization obtain;  // null: no sign-in, calls carry no token
  bool private_connection = false;
  // Forgets a token the storage service refused (null: it is kept until
  // the next refresh).
  ForgetRefusedAuthorization forget_refused = {};
};

asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_grpc_storage_client(
    StorageClientOptions options);

}  // namespace vossel::grpc
