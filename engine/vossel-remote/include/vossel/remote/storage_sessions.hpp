#pragma once
// Storage sessions over any `StorageTransport`: a session opened on every
// storage transport of a connection at once and kept as a pool, pools shared
// through a registry of the connection's storage state, sessions opened on
// first use, and the session-scoped requests (put, copy, put with a resolved
// hash) run through one ready session of whatever a caller holds.
//
// A ready session is closed on the server (a detached task on the network
// runtime, its outcome ignored) when its last holder lets go; a pool closes
// its entries when it goes. The registry only points to pools: a pool nobody
// holds disappears, and the next open for its context opens anew.
//
// Thread-safe. Locks: the registry's and the context sets' mutexes are held
// only for a map operation; a pending session's asynchronous mutex
// serialises its opening.

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vossel/storage/async_mutex.hpp"
#include "vossel/transport/storage_transport.hpp"

namespace vossel::remote {

using transport::TransportError;
using transport::TransportResult;

class StorageSession;
struct SessionPool;

// The storage state of one connection: its transports, the pool registry and
// the contexts opened or refused on it.
class ConnectedStorage {
 public:
  // `connection` is kept alive by every ready session opened here (may be
  // null); the storage state itself only points to it, since the connection
  // owns its storage state.
  ConnectedStorage(std::vector<std::shared_ptr<transport::StorageTransport>> transports,
                   std::shared_ptr<void> connection = nullptr);

  const std::vector<std::shared_ptr<transport::StorageTransport>>& transports() const { return transports_; }
  std::shared_ptr<void> connection() const { return connection_.lock(); }

  bool context_opened(const storage::Id16& context) const;
  bool context_refused(const storage::Id16& context) const;
  // Refused with NotAuthorized or NotAuthenticated: later copies from it are refused at once.
  void mark_refused(const storage::Id16& context);

 private:
  friend asio::awaitable<TransportResult<std::shared_ptr<SessionPool>>> open_storage_sessions(
      std::shared_ptr<ConnectedStorage> storage, storage::Id16 context, std::string session_key);
  std::vector<std::shared_ptr<transport::StorageTransport>> transports_;
  std::weak_ptr<void> connection_;
  mutable std::mutex lock_;  // guards the three members below
  std::map<storage::Id16, std::weak_ptr<SessionPool>> registry_;
  std::set<storage::Id16> opened_;
  std::set<storage::Id16> refused_;
};

struct SessionPool {
  std::vector<std::shared_ptr<const StorageSession>> sessions;  // in the order their opens completed
  std::shared_ptr<const std::string> session_key;
  std::atomic<std::uint64_t> next{0};
  bool all_ready = false;
  // The entry picked: the first one, or with `spread` the next in turn.
  std::shared_ptr<const StorageSession> pick(bool spread);
};

// Opens what a pending session stands for.
using SessionOpener = std::function<asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>>()>;

// One open session on one transport; it keeps its connection alive.
struct ReadySession {
  std::shared_ptr<transport::StorageTransport> transport;
  std::shared_ptr<void> connection;
  std::shared_ptr<const std::string> session_key;
  storage::Id16 context{};
  transport::SessionId session_id = 0;
};

class StorageSession {
 public:
  using Ready = ReadySession;

  static std::shared_ptr<const StorageSession> ready(Ready session);
  static std::shared_ptr<const StorageSession> pooled(std::shared_ptr<SessionPool> pool);
  static std::shared_ptr<const StorageSession> pending(SessionOpener opener);
  ~StorageSession();

  const Ready* as_ready() const { return std::get_if<Ready>(&value_); }
  const std::shared_ptr<SessionPool>* as_pool() const { return std::get_if<std::shared_ptr<SessionPool>>(&value_); }

  struct Pending;

 private:
  friend asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> resolve_pending_session(
      const StorageSession& session, bool spread);
  StorageSession() = default;
  std::variant<Ready, std::shared_ptr<SessionPool>, std::unique_ptr<Pending>> value_;
};

// Opens a session for `context` and `session_key` on every transport of
// `storage` at once, or returns the live registered pool of the same key. The
// first failure wins; the sessions already opened are closed.
asio::awaitable<TransportResult<std::shared_ptr<SessionPool>>> open_storage_sessions(
    std::shared_ptr<ConnectedStorage> storage, storage::Id16 context, std::string session_key);

// The ready session a request runs in; the result keeps it open. Errors:
// "nested pooled session", "nested pending session", "nested session", or a
// pending session's opening failure, remembered unless it was slow-down or the
// caller's cancellation.
asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> resolve_storage_session(
    std::shared_ptr<const StorageSession> session, bool spread);

struct SessionIdentity {
  std::shared_ptr<void> connection;
  storage::Id16 context{};
  std::shared_ptr<const std::string> session_key;
};
// The connection, context and key of the first pool entry.
asio::awaitable<TransportResult<SessionIdentity>> resolve_storage_session_identity(
    std::shared_ptr<const StorageSession> session);

// Session-scoped requests, each through the next ready session in turn.
asio::awaitable<TransportResult<void>> storage_session_put(std::shared_ptr<const StorageSession> session,
                                                           storage::Address address, storage::Fragment header,
                                                           transport::Payload payload);
asio::awaitable<TransportResult<void>> storage_session_copy(std::shared_ptr<const StorageSession> session,
                                                            storage::Id16 source_partition, storage::Address source,
                                                            storage::Id16 target_context);
asio::awaitable<TransportResult<void>> storage_session_put_resolved(std::shared_ptr<const StorageSession> session,
                                                                    transport::ResolvedValue resolved,
                                                                    storage::Address address, storage::Fragment header,
                                                                    transport::Payload payload);

}  // namespace vossel::remote
