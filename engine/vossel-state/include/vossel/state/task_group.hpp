#pragma once
// A set of tasks awaited together, whose results are taken in the order the
// tasks finish. Tasks are started on the spawner's executor, so they carry
// its execution context. A task that throws counts as failed (its outcome is
// empty and names the join failure). The set never aborts a task: owners take every outcome before they
// return, so a task never outlives what it borrows from them; `stop()` only
// raises a flag that long tasks may test to end early.
//
// Used by one owning task; the spawned tasks report into a shared record.
// Lock: `Shared::lock` guards `finished` and `running`; the owner is woken
// outside it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::state {

// How a task that threw ended: "task was cancelled" for an aborted
// operation, else "task panicked: {what}" (or "task panicked").
inline std::string task_fault_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "task was cancelled";
    return std::string("task panicked: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

template <class T>
class TaskGroup {
 public:
  // One finished task: its value, or none when it ended abnormally; then
  // `fault` tells how ("task panicked: {what}", "task was cancelled").
  class Outcome : public std::optional<T> {
   public:
    using std::optional<T>::optional;
    std::string fault;
  };

  explicit TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Started from a post, so the task runs beside its spawner.
  void spawn(asio::awaitable<T> task) {
    {
      std::lock_guard lk(shared_->lock);
      ++shared_->running;
    }
    ++outstanding_;
    auto body = run_one(shared_, std::move(task));
    asio::post(executor_, [executor = executor_, body = std::move(body)]() mutable {
      asio::co_spawn(executor, std::move(body), asio::detached);
    });
  }

  // Tasks spawned and not yet taken.
  std::size_t outstanding() const { return outstanding_; }

  // The next outcome as it comes; none once every task was taken.
  asio::awaitable<std::optional<Outcome>> next() {
    for (;;) {
      if (outstanding_ == 0) co_return std::nullopt;
      auto registration = shared_->done.register_waiter();
      {
        std::lock_guard lk(shared_->lock);
        if (!shared_->finished.empty()) {
          Outcome out = std::move(shared_->finished.front());
          shared_->finished.pop_front();
          --outstanding_;
          co_return std::optional<Outcome>(std::move(out));
        }
      }
      co_await shared_->done.wait(registration);
    }
  }

  // A finished task's outcome, if one is waiting; never waits.
  std::optional<Outcome> try_next() {
    std::lock_guard lk(shared_->lock);
    if (shared_->finished.empty()) return std::nullopt;
    Outcome out = std::move(shared_->finished.front());
    shared_->finished.pop_front();
    --outstanding_;
    return std::optional<Outcome>(std::move(out));
  }

  void stop() { shared_->stopped.store(true, std::memory_order_relaxed); }
  std::shared_ptr<const std::atomic<bool>> stop_flag() const {
    return std::shared_ptr<const std::atomic<bool>>(shared_, &shared_->stopped);
  }

 private:
  struct Shared {
    std::mutex lock;
    std::deque<Outcome> finished;
    std::size_t running = 0;
    std::atomic<bool> stopped{false};
    storage::WakeAllNotification done;
  };

  static asio::awaitable<void> run_one(std::shared_ptr<Shared> shared, asio::awaitable<T> task) {
    Outcome outcome;
    try {
      outcome.emplace(co_await std::move(task));
    } catch (...) {
      outcome.reset();
      outcome.fault = task_fault_text(std::current_exception());
    }
    {
      std::lock_guard lk(shared->lock);
      shared->finished.push_back(std::move(outcome));
      --shared->running;
    }
    shared->done.notify_waiters();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::size_t outstanding_ = 0;
};

}  // namespace vossel::state
