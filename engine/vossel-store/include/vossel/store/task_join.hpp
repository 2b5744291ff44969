#pragma once
// Runs a set of store tasks concurrently on the caller's executor and waits
// for all of them, keeping the first failure. A task that throws counts as
// failed with its spawner's panic text and context ("task panicked" and
// "Task failed" unless given).
//
// Lock: `mutex` guards `first_error`; `remaining` is atomic.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vossel/storage/store_records.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::store {

struct TaskJoin {
  std::mutex mutex;
  std::optional<storage::StoreError> first_error;
  std::atomic<std::size_t> remaining{1};  // one held by the spawner until all are started
  storage::WakeAllNotification finished;

  void record(storage::StoreError error) {
    std::lock_guard lk(mutex);
    if (!first_error) first_error.emplace(std::move(error));
  }
  void done() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) finished.notify_waiters();
  }
};

using TaskResult = std::expected<void, storage::StoreError>;

// Spawns `task` under `join`; its failure gets the context `failure_context`
// (kept as it is when null), a task that throws or is cancelled the error
// `panic_text` with the context `panic_context` (none when null).
template <class Executor>
void spawn_joined(const Executor& executor, const std::shared_ptr<TaskJoin>& join, asio::awaitable<TaskResult> task,
                  const char* failure_context = "Task failed", const char* panic_context = "Task failed",
                  const char* panic_text = "task panicked") {
  join->remaining.fetch_add(1, std::memory_order_acq_rel);
  asio::co_spawn(executor, std::move(task), [join, failure_context, panic_context, panic_text](
                                                std::exception_ptr failure, TaskResult result) {
    if (failure) {
      auto panicked = storage::StoreError::internal(panic_text);
      join->record(panic_context ? std::move(panicked).context(panic_context) : std::move(panicked));
    } else if (!result)
      join->record(failure_context ? std::move(result.error()).context(failure_context) : std::move(result.error()));
    join->done();
  });
}

// Releases the spawner's hold and waits until every task ended; the first
// failure. A wait ended by cancellation fails: the tasks still running have
// not done their work.
inline asio::awaitable<TaskResult> wait_joined(std::shared_ptr<TaskJoin> join) {
  auto registration = join->finished.register_waiter();
  join->done();
  if (join->remaining.load(std::memory_order_acquire) != 0 && !co_await join->finished.wait(registration))
    co_return std::unexpected(storage::StoreError::internal("wait for tasks cancelled"));
  std::lock_guard lk(join->mutex);
  if (join->first_error) co_return std::unexpected(std::move(*join->first_error));
  co_return TaskResult();
}

}  // namespace vossel::store
