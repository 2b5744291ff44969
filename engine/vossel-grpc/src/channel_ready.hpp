#pragma once
// Waiting until a gRPC channel can take a request, for the callers that must
// know before they start a call (a sign-in exchange, a storage stream).

#include <grpcpp/channel.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vossel::grpc {

// Waits until `channel` is ready, connecting it when idle; blocks the calling
// thread. The cause when it does not get there: a failed connection or a
// shut-down channel ends the wait at once, else the deadline does.
std::optional<std::string> wait_until_ready(::grpc::Channel& channel, std::chrono::system_clock::time_point deadline);

// The proxy a channel to `host` goes through, read from the environment the
// way gRPC reads it (grpc_proxy, else https_proxy, else http_proxy; a comma
// separated entry of no_grpc_proxy, else no_proxy, that ends the host name,
// in any case and with no space around it, keeps the host away from it),
// without its user information; none for this machine's
// addresses, which the channels reach directly.
std::optional<std::string> grpc_proxy_for(std::string_view host);

// `cause` of a channel to `host` (a name, or an address literal in brackets
// or not) that did not connect, or "could not find the server {host}" when
// the name gives no address: the channel's state is the same for a mistyped
// name as for a refused connection. Through a proxy the cause names the
// proxy instead, and the name is not looked up here: the proxy resolves it.
// Blocks the calling thread for the lookup.
std::string connect_failure_cause(std::string_view host, std::string cause);

}  // namespace vossel::grpc
