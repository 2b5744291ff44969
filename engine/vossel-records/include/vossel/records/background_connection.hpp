#pragma once
// The background task that connects a repository, once it is open, to its
// remote's storage: it connects the store protocol and, for a repository with
// an identifier, opens a first session on the new connection.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::records {

using RepositoryId = std::array<std::uint8_t, 16>;  // all zero: none

// The shared handle of a store-protocol connection; the transport defines it.
class StoreConnection {
 public:
  virtual ~StoreConnection() = default;
};

using StoreConnectResult = std::expected<std::shared_ptr<StoreConnection>, error_set::TransportError>;
using StoreSessionResult = std::expected<void, error_set::TransportError>;

// The store protocol as the task uses it: connecting and acquiring a session.
// Implementations report failures as values and do not throw; they may be
// called from any runtime thread.
class StoreProtocol {
 public:
  virtual ~StoreProtocol() = default;

  // Connects to `remote_address` for the call identity `identity` (empty: none)
  // and repository `repository`; an absent `setting` takes the execution
  // context's default.
  virtual asio::awaitable<StoreConnectResult> connect_store_protocol(std::optional<std::uint32_t> setting,
                                                                     std::string_view remote_address,
                                                                     std::string_view identity,
                                                                     const RepositoryId& repository) = 0;

  // Opens a session on `connection`'s current transport connection for the
  // repository at `repository_path` with identifier `repository`.
  virtual asio::awaitable<StoreSessionResult> poll_acquire_connection_session(
      const std::shared_ptr<StoreConnection>& connection, std::string_view repository_path,
      const RepositoryId& repository) = 0;
};

// What the task owns for its run; released on every exit.
struct BackgroundStorageConnectionRequest {
  std::string remote_address;
  std::string identity;         // the identity settled for the call; empty: none
  std::string repository_path;  // as text
  RepositoryId repository_id{};
};

// Connects through `protocol` (non-null) with no setting of its own, the
// request's address, identity and identifier. On failure returns the
// connection's error. On success, when the identifier is not all zero, waits
// for a session on the new connection for the repository path and identifier
// and drops its outcome; then returns the connection handle.
asio::awaitable<StoreConnectResult> run_background_storage_connection(BackgroundStorageConnectionRequest request,
                                                                      std::shared_ptr<StoreProtocol> protocol);

}  // namespace vossel::records
