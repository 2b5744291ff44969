/*
 * Opens a connection to a repository's configured remote as a spawned task and notes the
 * compression the server prefers once the connection is up.
 */
#include "vossel/interface/remote_connection.hpp"

#include "vossel/base/log_sink.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::interface {

asio::awaitable<session::ConnectResult> connect_to_remote(RemoteConnector connect, RemoteConnectSettings settings) {
  auto connected = co_await connect(std::move(settings));
  if (!connected) co_return connected;
  // A successful result can still hold a null connection; it is passed on as it is, with no
  // compression noted.
  if (*connected) {
    const std::uint32_t stated = (*connected)->preferred_compression();
    session::note_server_preferred_compression(stated);
  }
  co_return connected;
}

std::expected<session::ConnectTask, error_set::TransportError> start_repository_remote_connection(
    RemoteConnectionStart start) {
  // Refused before a task is spawned, so a missing or empty remote, or a missing connector, comes
  // back at once as NoRemote.
  if (!start.uses_remote || !start.remote || start.remote->empty() || !start.connect)
    return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
  VOSSEL_LOG(base::kLogDebug, kRepositoryLogTarget, "Using repository config remote: " + *start.remote);
  RemoteConnectSettings settings{*start.remote, std::move(start.argument), std::move(start.repository_path),
                                 start.timeout_ms};
  return session::spawn_connect_task(connect_to_remote(std::move(start.connect), std::move(settings)));
}

}  // namespace vossel::interface
