#pragma once
// The shared connection to one Vossel server: found in the process-wide
// cache by (VOSSEL_AUTH_PATH, remote address, identity, credentials flag,
// auth mode) or created by the connect procedure (environment configuration,
// endpoint check, authentication path, identity), then made ready by a
// background task on the network runtime that connects its storage
// transports and publishes the outcome on its storage channel.
//
// Callers get the connection at once and wait for readiness with
// `wait_connected`; a failed connection is invalidated by the first waiter
// that sees the failure, so the next connect for its key starts anew.
//
// Service clients (revision, lock, repository) are the gRPC clients of
// vossel-grpc, built by their users on the connection's endpoints; their
// channels report ready once the connection is created.
//
// Thread-safe. Locks: the cache's spin lock is held only for a map
// operation; each state channel, the storage slot, the session map and the
// supplied credentials have a mutex of their own, never held across a wait.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/base/runtime.hpp"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/remote/connect_checks.hpp"
#include "vossel/remote/remote_protocol.hpp"
#include "vossel/remote/storage_sessions.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::remote {

struct SuppliedCredentials {
  std::string first;
  std::string second;
  bool operator==(const SuppliedCredentials&) const = default;
  bool supplied() const { return !first.empty() || !second.empty(); }
};

class RemoteConnection;

// The sign-in steps of connecting (the credential layer's); a null step is skipped.
struct ConnectHooks {
  // No identity given: the identity stored for this server, or an error.
  std::function<asio::awaitable<TransportResult<std::string>>(const std::string& remote, const storage::Id16& repository)>
      resolve_identity;
  // An identity given without supplied credentials: authenticates it.
  std::function<asio::awaitable<TransportResult<void>>(const std::string& identity)> authenticate_identity;
  // The background authorisation exchange for the bound repository.
  std::function<asio::awaitable<TransportResult<void>>(RemoteConnection& connection, const storage::Id16& repository)>
      authorize;
  // Storage session tokens and the gRPC authorization, handed to the protocols.
  std::function<asio::awaitable<TransportResult<std::string>>(const storage::Id16&)> access_token;
  std::function<asio::awaitable<TransportResult<void>>(const storage::Id16&, const std::string&)> exchange_refused;
  grpc::ObtainAuthorization obtain;
};

struct ConnectRequest {
  std::string remote;
  std::string identity;
  SuppliedCredentials credentials;
  storage::Id16 repository{};  // all zero: none bound
  std::uint32_t storage_connections = 10;
  AuthMode mode = AuthMode::Auto;
  ConnectHooks hooks;
};

enum class ChannelState { Pending, Ready, Failed };

class RemoteConnection : public std::enable_shared_from_this<RemoteConnection> {
 public:
  ~RemoteConnection();
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  const ResolvedRemote& remote() const { return remote_; }
  const grpc::EnvironmentConfig& environment() const { return environment_; }
  const AuthenticationPath& auth_path() const { return auth_path_; }
  const std::string& identity() const { return identity_; }
  AuthMode mode() const { return mode_; }
  // The endpoint of a service: the advertised URL when present, else the remote.
  std::string storage_endpoint() const;

  bool closed() const;
  bool replaced() const;

  SuppliedCredentials supplied_credentials() const;
  // Nothing happens for an empty identity, empty credentials or an equal pair.
  void adopt_supplied_credentials(const std::string& identity, SuppliedCredentials credentials);

  // Until the storage channel is ready (success) or failed (its error, after
  // invalidating the connection).
  asio::awaitable<TransportResult<void>> wait_connected();
  // The current storage state, or "not connected".
  TransportResult<std::shared_ptr<ConnectedStorage>> current_connection_status() const;
  // The session pool of a context, reused from the session map for an equal key.
  asio::awaitable<TransportResult<std::shared_ptr<SessionPool>>> poll_acquire_connection_session(storage::Id16 context,
                                                                                                 std::string key);
  // The same without the session map.
  asio::awaitable<TransportResult<std::shared_ptr<SessionPool>>> open_connection_session(storage::Id16 context,
                                                                                         std::string key);

  // Invalidates: leaves the cache, forgets its sessions, logs "Connection to
  // {} failed" once.
  void unregister_connection_entries();
  // Closes, and fails every channel with "connection cancelled".
  void teardown();
  // Terminates the storage transports and forgets the sessions (shutdown).
  asio::awaitable<void> close_transports();

  ChannelState channel_state(std::size_t channel) const;  // 0 storage, 1 revision, 2 lock, 3 repository
  std::size_t storage_transport_count() const;

  struct Channel;
  struct Build;

 private:
  friend asio::awaitable<TransportResult<std::shared_ptr<RemoteConnection>>> get_or_connect_remote(ConnectRequest);
  friend std::shared_ptr<RemoteConnection> lookup_cached_connection(const std::string&, const std::string&, bool,
                                                                    AuthMode);
  RemoteConnection() = default;
  // Left the cache: no pool stays attached to it.
  void mark_replaced();
  void publish(std::size_t channel, ChannelState state, std::optional<TransportError> error);
  // Publishes a channel's outcome (and stores `storage` with it) unless the
  // channel has left pending, as teardown makes it; false then. Takes the
  // channel's lock, then the storage lock.
  bool settle(std::size_t channel, std::shared_ptr<ConnectedStorage> storage, std::optional<TransportError> error);
  static asio::awaitable<void> build_remote_connections(std::weak_ptr<RemoteConnection> weak, ConnectRequest request);

  ResolvedRemote remote_;
  grpc::EnvironmentConfig environment_;
  AuthenticationPath auth_path_;
  std::string identity_;
  AuthMode mode_ = AuthMode::Auto;
  std::string auth_path_env_;
  bool has_credentials_ = false;

  mutable std::mutex credentials_lock_;
  SuppliedCredentials credentials_;  // guarded by credentials_lock_
  storage::WakeAllNotification credentials_changed_;

  std::unique_ptr<Channel> channels_[4];
  mutable std::mutex storage_lock_;
  std::shared_ptr<ConnectedStorage> storage_;  // guarded by storage_lock_
  std::mutex sessions_lock_;
  std::map<storage::Id16, std::shared_ptr<SessionPool>> sessions_;  // guarded by sessions_lock_
  std::atomic<bool> closed_{false};
  std::atomic<bool> replaced_{false};
};

// Resolves the remote, returns the cached connection of its key (adopting
// the supplied credentials), or runs the connect procedure and caches the
// new connection. Nothing is cached on failure.
asio::awaitable<TransportResult<std::shared_ptr<RemoteConnection>>> get_or_connect_remote(ConnectRequest request);

// The live cached connection of a key, or null (a closed one is dropped).
std::shared_ptr<RemoteConnection> lookup_cached_connection(const std::string& remote_text, const std::string& identity,
                                                           bool has_credentials, AuthMode mode);

// Empties the connection cache and gives what it held (engine shutdown).
std::vector<std::shared_ptr<RemoteConnection>> take_cached_connections();

// From a thread outside any runtime: tears the connections down and
// terminates their storage transports on `runtime` within `limit`. True when
// everything finished in time.
bool close_connections_blocking(const base::RuntimeHandle& runtime,
                                std::vector<std::shared_ptr<RemoteConnection>> connections,
                                std::chrono::milliseconds limit);

}  // namespace vossel::remote
