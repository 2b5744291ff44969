#pragma once
// The live gRPC channel behind a SharedChannel, for the transport's sources.

#include <grpcpp/channel.h>

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "vossel/grpc/authorization.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace vossel::grpc {

struct SharedChannel::Handle {
  std::shared_ptr<::grpc::Channel> channel;
};

struct SharedChannel::State {
  mutable std::shared_mutex handle_lock;
  std::shared_ptr<Handle> handle;
  storage::AsyncMutex reconnect_lock;
  std::atomic<std::uint32_t> generation{1};
  std::uint32_t last_generation = 1;  // the newest generation it had; under reconnect_lock
  bool cached = false;                // handed out by the channel cache (set before it is shared)
  // The contexts of the clients on this channel, by key text; a context lives
  // as long as a client holds it.
  std::mutex authorization_lock;
  std::map<std::string, std::weak_ptr<AuthorizationContext>> authorizations;
};

// A keep-alive setting of whole seconds as gRPC's milliseconds, at most
// INT32_MAX.
int keep_alive_ms(std::uint64_t seconds);

// Printable ASCII only: what a gRPC header value may hold.
bool valid_header_value(std::string_view value);

// A channel to `address` with the engine's settings (keep-alive, user agent,
// TLS roots), not yet connected. A user agent that is no header value fails
// with "setting user agent for {}", failed TLS credentials with "configuring
// TLS for {}" (the address text), both `Other` around the cause.
TransportResult<std::shared_ptr<::grpc::Channel>> make_grpc_channel(const ServiceAddress& address);
// The same with `user_agent` in place of the process's own.
TransportResult<std::shared_ptr<::grpc::Channel>> make_grpc_channel(const ServiceAddress& address,
                                                                    std::string_view user_agent);

// One connection attempt to `address` (no cache). A failed attempt task is
// `Other` with "gRPC connection task to {}" (the address text).
asio::awaitable<TransportResult<std::shared_ptr<SharedChannel::Handle>>> connect_grpc_channel(
    const ServiceAddress& address);

}  // namespace vossel::grpc
