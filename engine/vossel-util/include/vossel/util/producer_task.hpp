#pragma once
// A producer task and the handle that waits for its end. The handle tells the
// three ways a task can end apart: it returned a value, an exception escaped
// it, or it was destroyed before finishing (its runtime was shut down).
//
// Thread-safe. Lock: ProducerState::lock guards `finished`, `value` and
// `failure`; the notification is woken outside it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::util {

// How a producer task ended. At most one of `value` and `failure` is set;
// neither means the task did not finish.
template <class R>
struct ProducerOutcome {
  std::optional<R> value;
  std::exception_ptr failure;

  bool finished() const { return value.has_value() || failure != nullptr; }
};

namespace producer_detail {

template <class R>
struct ProducerState {
  std::mutex lock;
  bool finished = false;  // ended one way or another
  ProducerOutcome<R> outcome;
  storage::WakeAllNotification done;
};

// Records the end of the task; when the task's frame is destroyed before it
// recorded anything, that is recorded as "did not finish".
template <class R>
class EndRecorder {
 public:
  explicit EndRecorder(std::shared_ptr<ProducerState<R>> state) : state_(std::move(state)) {}
  EndRecorder(const EndRecorder&) = delete;
  EndRecorder& operator=(const EndRecorder&) = delete;
  ~EndRecorder() { finish(ProducerOutcome<R>{}); }

  void finish(ProducerOutcome<R> outcome) {
    if (!state_) return;
    {
      std::lock_guard lk(state_->lock);
      state_->finished = true;
      state_->outcome = std::move(outcome);
    }
    state_->done.notify_waiters();
    state_.reset();
  }

 private:
  std::shared_ptr<ProducerState<R>> state_;
};

// `body` lives in this frame, so a coroutine lambda's captures outlive the
// frame that the call creates.
template <class R, class Body, class... Args>
asio::awaitable<void> run_producer(std::shared_ptr<ProducerState<R>> state, Body body, Args... args) {
  EndRecorder<R> recorder(std::move(state));
  ProducerOutcome<R> outcome;
  try {
    outcome.value.emplace(co_await std::invoke(body, std::move(args)...));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  recorder.finish(std::move(outcome));
}

}  // namespace producer_detail

// The join handle of a producer task. Copies share the task.
template <class R>
class ProducerTask {
 public:
  // Starts `body(args...)`, which returns asio::awaitable<R>, detached on
  // `executor`. `body` and `args` are moved into the task.
  template <class Body, class... Args>
  static ProducerTask spawn(const asio::any_io_executor& executor, Body body, Args... args) {
    auto state = std::make_shared<producer_detail::ProducerState<R>>();
    asio::co_spawn(executor,
                   producer_detail::run_producer<R, Body, Args...>(state, std::move(body), std::move(args)...),
                   asio::detached);
    return ProducerTask(std::move(state));
  }

  // Waits until the task has ended and takes its outcome (once; a later join
  // sees an empty outcome). An outcome that did not finish is also returned
  // when a cancellation signal on the awaiting coroutine ended the wait.
  asio::awaitable<ProducerOutcome<R>> join() {
    for (;;) {
      auto registration = state_->done.register_waiter();
      {
        std::lock_guard lk(state_->lock);
        if (state_->finished) co_return std::move(state_->outcome);
      }
      if (!co_await state_->done.wait(registration)) co_return ProducerOutcome<R>{};
    }
  }

  bool is_finished() const {
    std::lock_guard lk(state_->lock);
    return state_->finished;
  }

 private:
  explicit ProducerTask(std::shared_ptr<producer_detail::ProducerState<R>> state) : state_(std::move(state)) {}
  std::shared_ptr<producer_detail::ProducerState<R>> state_;
};

}  // namespace vossel::util
