#pragma once
// The process-wide cache of store connections, by 16-byte key: at most one
// connection attempt per key at a time (every caller for the key awaits the
// same attempt), a live connection is reused, and a failure is remembered for
// a growing back-off (1 s doubling to 30 s, jitter 0.5) instead of retried at
// once. Authentication and authorisation failures (codes 16 and 17) are never
// remembered, so a call after signing in again connects at once.
//
// Lock: `lock_` (a spin lock) guards the entry map; it is held only for
// lookups and updates, never across an await.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "vossel/base/backoff.hpp"
#include "vossel/base/spin_lock.hpp"
#include "vossel/session/storage_transport.hpp"

namespace vossel::session {

using StoreConnection = std::shared_ptr<StorageSession>;
using ConnectResult = TransportResult<StoreConnection>;

// One connection attempt that any number of tasks may await. Started on the
// engine's main runtime, inside the starter's execution context when it runs
// in one.
class ConnectTask {
 public:
  struct State;
  explicit ConnectTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The attempt's result; an attempt that ended without one (it threw or
  // was dropped) is "connect task failed".
  asio::awaitable<ConnectResult> await_result() const;
  bool same_attempt(const ConnectTask& other) const { return state_ == other.state_; }
  // Whether the attempt has ended (with or without a result).
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

ConnectTask spawn_connect_task(asio::awaitable<ConnectResult> connect);
inline asio::awaitable<ConnectResult> await_connect_task(const ConnectTask& task) { return task.await_result(); }

class StoreConnectionCache {
 public:
  using Key = storage::Id16;
  using Connector = std::function<asio::awaitable<ConnectResult>(const Key&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit StoreConnectionCache(Connector connector, Clock clock = &std::chrono::steady_clock::now);

  // The connection for `key`: the running attempt's result, a live one, the
  // remembered failure within its back-off, or a new attempt.
  asio::awaitable<ConnectResult> get_or_connect_store_connection(const Key& key);

  // How many attempts the connector was asked for (for diagnostics).
  std::uint64_t attempts_started() const;

 private:
  struct Connecting {
    ConnectTask task;
    base::RetryState retry;
  };
  struct Connected {
    StoreConnection connection;
    base::RetryState retry;
    std::chrono::steady_clock::time_point retry_at;
  };
  struct Ready {
    StoreConnection connection;
    base::RetryState retry;
    std::chrono::steady_clock::time_point retry_at;
  };
  struct Failed {
    TransportError error;
    base::RetryState retry;
    std::chrono::steady_clock::time_point retry_at;
  };
  using Entry = std::variant<Connecting, Connected, Ready, Failed>;

  Connector connector_;
  Clock clock_;
  mutable base::SpinLock lock_;
  std::map<Key, Entry> entries_;     // guarded by lock_
  std::uint64_t attempts_ = 0;       // guarded by lock_
};

// The retry state a new key starts with: 1,000 ms doubling to 30,000 ms, no
// attempt limit, jitter 0.5.
base::RetryState fresh_connection_retry();

}  // namespace vossel::session
