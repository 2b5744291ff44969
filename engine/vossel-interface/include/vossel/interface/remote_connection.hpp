#pragma once
// Every engine call that opens a repository starts connecting it to its
// remote in the background, so a later remote operation finds the
// connection ready or on its way. The start returns at once with a handle
// that any number of tasks may await; the attempt runs on the engine's main
// runtime inside the caller's execution context.
//
// The transport's connect operation is handed in (`RemoteConnector`): the
// real one opens gRPC, QUIC or local-socket connections; tests pass fakes.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vossel/session/store_connections.hpp"

namespace vossel::interface {

inline constexpr const char* kRepositoryLogTarget = "vossel_revision::repository";

// What a connect task is built from.
struct RemoteConnectSettings {
  std::string remote;                      // the configured remote
  std::optional<std::string> argument;     // the optional text the caller passed
  std::filesystem::path repository_path;   // the repository, as text in logs
  // Numeric settings the task gives win over the execution context's.
  std::optional<std::uint32_t> timeout_ms;
};

using RemoteConnector = std::function<asio::awaitable<session::ConnectResult>(RemoteConnectSettings)>;

struct RemoteConnectionStart {
  bool uses_remote = true;                 // false: the repository is marked as not using its remote
  std::optional<std::string> remote;       // the repository configuration's remote
  std::optional<std::string> argument;
  std::filesystem::path repository_path;
  std::optional<std::uint32_t> timeout_ms;
  RemoteConnector connect;                 // the transport's connect operation; required
};

// `NoRemote` ("No remote configured") for a repository marked as not using
// its remote or without one; otherwise logs debug "Using repository config
// remote: {remote}" (target "vossel_revision::repository") and spawns the
// connect task without waiting for it.
std::expected<session::ConnectTask, error_set::TransportError> start_repository_remote_connection(
    RemoteConnectionStart start);

// The task body: connects with `settings`, and on success adopts the
// server's stated compression preference (for the connection and, the first
// time in the process, process-wide).
asio::awaitable<session::ConnectResult> connect_to_remote(RemoteConnector connect, RemoteConnectSettings settings);

}  // namespace vossel::interface
