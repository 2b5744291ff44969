/*
 * Lets many callers share one connection attempt per key and keeps its outcome. A call first
 * decides under the lock whether to reuse the entry, join a running attempt or enter a new one.
 * Unlocked, it then retires the replaced connection, launches the attempt and waits. Finally it
 * locks again and records the outcome, provided the entry still names that attempt. The attempt
 * itself only fills its shared state; the map is changed by callers.
 */
#include "vossel/session/store_connections.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <mutex>
#include <optional>

#include "vossel/base/runtime.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/wake_all_notification.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::session {

// Shared by the running attempt and its waiters. `done` turns true once and stays so; `done` with
// an empty `result` means the attempt ended without an answer.
struct ConnectTask::State {
  std::mutex lock;
  bool done = false;                    // guarded by lock
  std::optional<ConnectResult> result;  // guarded by lock
  storage::WakeAllNotification finished;

  void finish(std::optional<ConnectResult> value) {
    {
      std::lock_guard guard(lock);
      // The first call wins. After a normal end the guard's destructor calls this again with
      // nothing, which must not wipe the stored result.
      if (done) return;
      done = true;
      result = std::move(value);
    }
    // Woken after the lock is released, because a waiter takes the same lock to look at `done`.
    finished.notify_waiters();
  }
};

namespace {

// Ends the attempt without a result when the task is dropped or throws
// before it stored one.
struct ConnectFinishGuard {
  std::shared_ptr<ConnectTask::State> state;
  ~ConnectFinishGuard() { state->finish(std::nullopt); }
};

asio::awaitable<void> run_connect_task(std::shared_ptr<ConnectTask::State> state,
                                       asio::awaitable<ConnectResult> connect) {
  ConnectFinishGuard guard{state};
  auto result = co_await std::move(connect);
  state->finish(std::move(result));
}

bool is_login_failure(const TransportError& error) {
  return error.is<error_set::NotAuthenticated>() || error.is<error_set::NotAuthorized>();
}

std::chrono::steady_clock::time_point retry_time(std::chrono::steady_clock::time_point now, base::RetryState& retry) {
  const auto delay = base::next_retry_delay(retry);
  // Without a delay from the back-off, the longest one applies, 30,000 ms for a state from
  // fresh_connection_retry.
  return now + delay.value_or(std::chrono::milliseconds(retry.max_delay_ms));
}

}  // namespace

asio::awaitable<ConnectResult> ConnectTask::await_result() const {
  for (;;) {
    // Registered before `done` is read, so an attempt that finishes between the check and the wait
    // still wakes this caller.
    auto registration = state_->finished.register_waiter();
    {
      std::lock_guard guard(state_->lock);
      if (state_->done) {
        // Copied, not moved, since other waiters read the same result.
        if (state_->result) co_return *state_->result;
        co_return std::unexpected(TransportError::internal("connect task failed"));
      }
    }
    // A wait that was given up ends only this caller's interest; the attempt keeps running.
    if (!co_await state_->finished.wait(registration))
      co_return std::unexpected(TransportError::internal("connect task failed"));
  }
}

bool ConnectTask::finished() const {
  std::lock_guard guard(state_->lock);
  return state_->done;
}

namespace {

// Runs `connect` as the attempt `state` stands for. The spawn may run the
// attempt inline up to its first wait, so no lock may be held here.
void launch_connect_task(std::shared_ptr<ConnectTask::State> state, asio::awaitable<ConnectResult> connect) {
  const base::RuntimeHandle runtime = base::main_runtime_handle();
  auto body = run_connect_task(std::move(state), std::move(connect));
  if (auto context = storage::try_current_execution_context()) {
    asio::co_spawn(storage::ExecutionContextExecutor(asio::any_io_executor(runtime.executor()), std::move(context)),
                   std::move(body), asio::detached);
  } else {
    asio::co_spawn(runtime.executor(), std::move(body), asio::detached);
  }
}

}  // namespace

ConnectTask spawn_connect_task(asio::awaitable<ConnectResult> connect) {
  auto state = std::make_shared<ConnectTask::State>();
  launch_connect_task(state, std::move(connect));
  return ConnectTask(std::move(state));
}

base::RetryState fresh_connection_retry() {
  base::RetryState retry;
  retry.current_delay_ms = 1'000;
  retry.max_delay_ms = 30'000;
  retry.attempt = 0;
  retry.max_attempts = UINT64_MAX;
  retry.jitter = 0.5f;
  return retry;
}

StoreConnectionCache::StoreConnectionCache(Connector connector, Clock clock)
    : connector_(std::move(connector)), clock_(std::move(clock)) {}

std::uint64_t StoreConnectionCache::attempts_started() const {
  std::lock_guard guard(lock_);
  return attempts_;
}

asio::awaitable<ConnectResult> StoreConnectionCache::get_or_connect_store_connection(const Key& key) {
  // Set on each path that reaches the await below, by joining an attempt or by entering a new one.
  std::optional<ConnectTask> attempt;
  // Non-null only in the call that entered the attempt, so just that call launches it.
  std::shared_ptr<ConnectTask::State> unstarted;
  // Keeps the replaced connection alive past the erase, so its sessions are retired outside the
  // lock.
  StoreConnection retired;
  {
    std::lock_guard guard(lock_);
    const auto now = clock_();
    auto found = entries_.find(key);
    // A new key starts from this state, and so does a replaced Connected entry; Ready and Failed
    // entries hand on their own.
    base::RetryState retry = fresh_connection_retry();
    bool reconnect = true;
    if (found != entries_.end()) {
      Entry& entry = found->second;
      if (auto* connecting = std::get_if<Connecting>(&entry)) {
        attempt = connecting->task;
        reconnect = false;
      } else if (auto* connected = std::get_if<Connected>(&entry)) {
        // Such a connection is reused without looking at time or failure, and its entry stays
        // Connected.
        if (!connected->connection->can_lose_authorisation()) co_return connected->connection;
        const auto failure = connected->connection->current_failure();
        if (now < connected->retry_at && !(failure && is_login_failure(*failure))) {
          // Copied first, because assigning Ready destroys the alternative `connected` points
          // into.
          StoreConnection connection = connected->connection;
          entry = Ready{connection, connected->retry, connected->retry_at};
          co_return connection;
        }
        retired = connected->connection;
      } else if (auto* ready = std::get_if<Ready>(&entry)) {
        // Reuse does not push `retry_at` back, so the connection is replaced once that time has
        // come.
        if (now < ready->retry_at) co_return ready->connection;
        retry = ready->retry;
        retired = ready->connection;
      } else if (auto* failed = std::get_if<Failed>(&entry)) {
        if (now < failed->retry_at) co_return std::unexpected(failed->error);
        retry = failed->retry;
      }
    }
    if (reconnect) {
      // Invalidates the pointers into the entry; what is needed from it was copied above.
      if (found != entries_.end()) entries_.erase(found);
      ++attempts_;
      // Callers that come before the launch below await this attempt too.
      unstarted = std::make_shared<ConnectTask::State>();
      ConnectTask task(unstarted);
      entries_.insert_or_assign(key, Connecting{task, retry});
      attempt = task;
    }
  }
  if (retired) retired->retire_sessions();
  // Outside the lock: the connector may run inline up to its first wait,
  // and may itself ask this cache for another key.
  if (unstarted) {
    try {
      launch_connect_task(unstarted, connector_(key));
    } catch (...) {
      // The entry names this attempt: its waiters must not wait for ever.
      unstarted->finish(std::nullopt);
      // The entry stays behind as a finished attempt. The next caller for the key gets "connect
      // task failed" from it and records that as a Failed entry, which starts the back-off.
      throw;
    }
  }

  auto result = co_await attempt->await_result();

  std::lock_guard guard(lock_);
  // Looked up afresh, since the map may have changed while the lock was free.
  auto found = entries_.find(key);
  if (found == entries_.end()) co_return result;
  auto* connecting = std::get_if<Connecting>(&found->second);
  // The first waiter to get here replaces the Connecting entry. Later ones find another state or a
  // newer attempt and must leave it alone, or the back-off would advance once per waiter.
  if (connecting == nullptr || !connecting->task.same_attempt(*attempt)) co_return result;
  // A caller that stopped waiting learnt nothing of the attempt, which runs
  // on: the next caller awaits it and records its outcome.
  if (!attempt->finished()) co_return result;
  const auto now = clock_();
  base::RetryState retry = connecting->retry;
  if (result) {
    // Computed before the entry is built, so the stored `retry` includes whatever this step
    // changed in it.
    const auto at = retry_time(now, retry);
    found->second = Connected{*result, retry, at};
  } else if (is_login_failure(result.error())) {
    // With no entry left, the next call connects at once and from a fresh back-off.
    entries_.erase(found);
  } else {
    const auto at = retry_time(now, retry);
    found->second = Failed{result.error(), retry, at};
  }
  co_return result;
}

}  // namespace vossel::session
