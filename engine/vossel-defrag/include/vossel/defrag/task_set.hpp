#pragma once
// A set of spawned tasks whose results are collected in completion order:
// finished ones without waiting, the next one as it finishes, or all of them
// once none is left running. A task that throws counts as panicked. Tasks are
// never aborted: a set that is dropped leaves its running tasks to end on
// their own.
//
// Thread-safe. Lock: State::lock guards `finished` and `running`; the
// notifications are woken outside it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::defrag {

using error_set::StorageError;
using TaskResult = std::expected<void, StorageError>;

// What one finished task left: its result, or none when it threw.
struct TaskOutcome {
  std::optional<TaskResult> result;
  bool panicked() const { return !result.has_value(); }
};

class TaskSet {
 public:
  TaskSet() : state_(std::make_shared<State>()) {}

  // Starts `task` on `executor`, from a posted handler: a spawned coroutine
  // would otherwise run inline until its first wait, and a task that never
  // waits would run on the spawner's thread instead of beside it.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<TaskResult> task) {
    {
      std::lock_guard lk(state_->lock);
      ++state_->running;
    }
    auto body = run_one(state_, std::move(task));
    asio::post(executor, [executor, body = std::move(body)]() mutable {
      asio::co_spawn(executor, std::move(body), asio::detached);
    });
  }

  // A finished task's outcome, if one is waiting; never waits.
  std::optional<TaskOutcome> try_next() {
    std::lock_guard lk(state_->lock);
    if (state_->finished.empty()) return std::nullopt;
    TaskOutcome out = std::move(state_->finished.front());
    state_->finished.pop_front();
    return out;
  }

  // The next outcome as it comes; none once no task is left.
  asio::awaitable<std::optional<TaskOutcome>> next() {
    for (;;) {
      auto registration = state_->done.register_waiter();
      {
        std::lock_guard lk(state_->lock);
        if (!state_->finished.empty()) {
          TaskOutcome out = std::move(state_->finished.front());
          state_->finished.pop_front();
          co_return out;
        }
        if (state_->running == 0) co_return std::nullopt;
      }
      if (!co_await state_->done.wait(registration)) co_return std::nullopt;
    }
  }

  // Returns once no task is running (at once when none is); the outcomes stay
  // for try_next. Woken once, by the last task to finish, where a loop over
  // next() is woken by every task.
  asio::awaitable<void> all_finished() {
    for (;;) {
      auto registration = state_->idle.register_waiter();
      {
        std::lock_guard lk(state_->lock);
        if (state_->running == 0) co_return;
      }
      if (!co_await state_->idle.wait(registration)) co_return;
    }
  }

  bool empty() const {
    std::lock_guard lk(state_->lock);
    return state_->running == 0 && state_->finished.empty();
  }

  // Tasks started and not yet finished.
  std::size_t running() const {
    std::lock_guard lk(state_->lock);
    return state_->running;
  }

 private:
  struct State {
    std::mutex lock;
    std::deque<TaskOutcome> finished;
    std::size_t running = 0;
    storage::WakeAllNotification done;
    storage::WakeAllNotification idle;  // woken when `running` drops to 0
  };

  static asio::awaitable<void> run_one(std::shared_ptr<State> state, asio::awaitable<TaskResult> task) {
    TaskOutcome outcome;
    try {
      outcome.result.emplace(co_await std::move(task));
    } catch (...) {
      outcome.result.reset();
    }
    bool last = false;
    {
      std::lock_guard lk(state->lock);
      state->finished.push_back(std::move(outcome));
      last = --state->running == 0;
    }
    state->done.notify_waiters();
    if (last) state->idle.notify_waiters();
  }

  std::shared_ptr<State> state_;
};

// Keeps the first failure of a group of tasks; later ones are dropped.
struct FirstFailure {
  std::optional<StorageError> error;

  // Records `outcome`; a panicked task becomes `panic_message`.
  void record(TaskOutcome outcome, const char* panic_message) {
    if (error) return;
    if (outcome.panicked()) {
      error.emplace(StorageError::wrap(error_set::make_message_error("the task panicked or was cancelled"),
                                       panic_message));
    } else if (!*outcome.result) {
      error.emplace(std::move(*outcome.result).error());
    }
  }
  void record(StorageError e) {
    if (!error) error.emplace(std::move(e));
  }
  TaskResult take() {
    if (error) return std::unexpected(std::move(*error));
    return {};
  }
};

}  // namespace vossel::defrag
