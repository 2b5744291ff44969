#pragma once
// The storage transport of "vossel-unix" remotes: the storage commands of the
// storage protocol over the machine server's Unix-domain socket named by
// VOSSEL_UDS_SOCKET. One connection per socket path and process, opened with
// a 16-byte hello and a 24-byte welcome and shared by every client of the
// path; requests are multiplexed over the server's credits and matched to
// their replies by request id, in any order.
//
// Opening a session starts it on the server ("authorize" with the access
// token, one token exchange after a refusal): the open fails with the
// server's refusal, a reply of another length than 4 bytes, or the lost
// socket, and leaves no session behind. A session issued on a connection that
// has since been replaced is started again on the current one by its next
// command, keeping its key.
// The server's peer credentials are checked right after connecting, before
// the hello and before any access token is sent: the server must run as this
// process's user or as root.
//
// Thread-safe: every operation may run concurrently from any task; the
// socket work runs on the network runtime.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vossel/base/backoff.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::service_link {

inline constexpr std::string_view kUdsSocketVariable = base::kUdsSocketSetting;
inline constexpr std::string_view kUdsLogTarget = "vossel_transport::uds::client";
inline constexpr std::size_t kMaxQueryBatch = 1365;

// VOSSEL_UDS_SOCKET, read once per process (empty counts as unset); the
// message error "a vossel-unix remote is reached through the machine server's
// socket, which VOSSEL_UDS_SOCKET must name" when absent.
transport::TransportResult<std::string> uds_socket_path_from_env();

// Where a session's access token comes from. `token` gives the token for a
// repository context; `exchange_refused`, when set, replaces the token the
// server refused for that context and reports whether another may now be
// obtained.
struct UdsCredentials {
  std::function<asio::awaitable<transport::TransportResult<std::string>>(const transport::RepositoryId&)> token;
  std::function<asio::awaitable<transport::TransportResult<void>>(const transport::RepositoryId& context,
                                                                 const std::string& refused)>
      exchange_refused;
};

// The client's timings; tests shorten them.
struct UdsTimings {
  std::chrono::milliseconds handshake_limit{5000};
  std::chrono::milliseconds watchdog_tick{1000};
  base::RetryState reconnect{1000, 30000, 0, 10, 0.5f};
  // Called as each wait between reconnect attempts begins, on the waiting
  // coroutine's thread (tests).
  std::function<void()> before_reconnect_wait;
};

// Parses `storage_address` (only validated: "remote {} is invalid"), takes the
// socket path and the shared connection (one attempt), and gives the client.
asio::awaitable<transport::TransportResult<std::shared_ptr<transport::StorageTransport>>> new_uds_storage_client(
    std::string storage_address, UdsCredentials credentials, UdsTimings timings = {});
// The same on an explicit socket path (for the tests and the stand-in).
asio::awaitable<transport::TransportResult<std::shared_ptr<transport::StorageTransport>>> new_uds_storage_client_at(
    std::string storage_address, std::string socket_path, UdsCredentials credentials, UdsTimings timings = {});

// The connection id and state the client currently uses (tests).
struct UdsClientProbe {
  std::uint32_t connection_id = 0;
  bool closed = true;
  std::uint32_t slots = 0;
  std::uint32_t silence_limit = 0;
};
UdsClientProbe probe_uds_client(const transport::StorageTransport& client);
// Closes the client's current connection as a failing socket would (tests).
void break_uds_connection(const transport::StorageTransport& client);

}  // namespace vossel::service_link
