#pragma once
// The QUIC storage service client: the `StorageTransport` of "vossel",
// "vossels", "kvt" and "kvts" remotes over the QUIC storage protocol
// ("vossel-storage/0.4", default port 41337, TLS 1.3).
//
// One QUIC connection per client with up to 8 long-lived bidirectional
// streams; each operation is one frame on one stream, matched to its reply by
// the frame's command id. A broken stream or connection makes the command
// reconnect (serialised, at most 10 attempts with back-off from 1 s to 30 s),
// identify again, re-open its session on the new connection and run again;
// restarts of one command are capped, past the cap it fails Disconnected.
//
// Sessions: `open_session` sends "authorize" with the access token the
// credentials give for the repository (one token exchange when the server
// refuses); keys count from 1 and stay valid across reconnects. The session
// key is the correlation id's bytes; one over 255 bytes, or a token over
// 65,535 bytes, is refused before anything is sent.
//
// Failures are `TransportError`s: Disconnected, SlowDown, NotAuthorized,
// NotFound, Oversized ("{cmd}: server rejected oversized fragment") and
// "Other" texts ("{cmd}: Failed sending command: {kind}", the response checks
// of each operation, "remote {} is invalid", contexts "connecting to {}").
// Thread-safe: any number of operations at once (at most 10,000 in flight).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vossel/quic/tls_settings.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::quic {

using transport::TransportError;
using transport::TransportResult;

// Where the access token of a session comes from.
struct QuicCredentials {
  // The token for a session of `context`; null gives an empty token.
  std::function<asio::awaitable<TransportResult<std::string>>(const storage::Id16& context)> access_token;
  // After the server refused `refused`: drops it so that the next
  // `access_token` obtains a fresh one. Null when the credentials cannot
  // exchange (a supplied token).
  std::function<asio::awaitable<TransportResult<void>>(const storage::Id16& context, const std::string& refused)>
      exchange_refused;
};

struct QuicStorageOptions {
  std::string storage_address;  // "vossels://host[:port]"; without "://" taken as "vossels://"
  storage::Id16 partition{};    // the repository the connection is bound to
  std::uint64_t connect_number = 0;
  std::string auth_path_name;
  std::string identity;
  QuicCredentials credentials;
  // Marks the owning remote connection closed when the client gives up, so
  // that its next use connects anew; may be null.
  std::function<void()> mark_remote_closed;

  // Defaults are the protocol's; tests shorten them.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{5'000};
  std::chrono::milliseconds reconnect_first_delay{1'000};
  std::chrono::milliseconds reconnect_max_delay{30'000};
  std::uint32_t reconnect_attempts = 10;
  TlsFiles tls_files;  // none for the storage service client's own connects
};

// Connects, opens the first stream and identifies. Runs on the engine's
// network runtime.
asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_quic_storage_service(
    QuicStorageOptions options);

// The ALPN protocol and default port of the storage protocol.
inline constexpr const char* kQuicStorageAlpn = "vossel-storage/0.4";
inline constexpr std::uint16_t kQuicStorageDefaultPort = 41337;

}  // namespace vossel::quic
