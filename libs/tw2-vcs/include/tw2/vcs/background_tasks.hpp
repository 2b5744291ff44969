#pragma once
// What shutdown needs of the application's background task registry, and the
// bounded stop of everything registered there.

#include <chrono>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/cancellation.hpp"

namespace tw2::vcs {

// The handle of one running background task.
class BackgroundTaskHandle {
 public:
  virtual ~BackgroundTaskHandle() = default;
  // Waits until the task has finished or `deadline` has passed, whichever comes
  // first; true when it finished. Releasing the handle never waits.
  virtual asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) = 0;
};

struct BackgroundTaskEntry {
  CancellationToken cancel;
  std::unique_ptr<BackgroundTaskHandle> task;
};

// The registry: entries behind an asynchronous read-write lock it owns.
class BackgroundTaskRegistry {
 public:
  virtual ~BackgroundTaskRegistry() = default;
  // Moves every entry out, leaving the registry empty; holds the write lock
  // only while doing so.
  virtual asio::awaitable<std::vector<BackgroundTaskEntry>> take_all_tasks() = 0;
};

// Empties `registry`, cancels every task, then awaits them one after another
// until all have finished or `limit` has passed since the start of the wait.
// Tasks still running then are left to end on their own. Never fails.
asio::awaitable<void> stop_background_tasks(BackgroundTaskRegistry& registry, std::chrono::milliseconds limit);

}  // namespace tw2::vcs
