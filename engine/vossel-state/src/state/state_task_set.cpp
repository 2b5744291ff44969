/*
 * Runs state tasks detached and hands their outcomes back in the order they finish. The tasks and
 * the set share one block of state, so a task can still deliver its outcome after the set is gone.
 * A task that throws leaves an outcome without a result, which FirstTaskError turns into an
 * internal error.
 */
#include "vossel/state/state_task_set.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

StateTaskSet::StateTaskSet() : shared_(std::make_shared<Shared>()) {}

void StateTaskSet::spawn(const asio::any_io_executor& executor, asio::awaitable<StateResult<void>> task) {
  {
    // Counted before the task is posted, so next() cannot see zero running tasks and give up
    // early.
    std::lock_guard guard(shared_->lock);
    ++shared_->running;
  }
  auto run = [](std::shared_ptr<Shared> shared, asio::awaitable<StateResult<void>> t) -> asio::awaitable<void> {
    StateTaskOutcome outcome;
    try {
      outcome.result.emplace(co_await std::move(t));
    } catch (...) {
      outcome.result.reset();
    }
    {
      std::lock_guard guard(shared->lock);
      shared->finished.push_back(std::move(outcome));
      --shared->running;
    }
    shared->done.notify_waiters();
  };
  asio::any_io_executor target = executor;
  if (auto context = storage::try_current_execution_context())
    target = storage::ExecutionContextExecutor(executor, std::move(context));
  asio::post(target, [target, body = run(shared_, std::move(task))]() mutable {
    asio::co_spawn(target, std::move(body), asio::detached);
  });
}

std::optional<StateTaskOutcome> StateTaskSet::try_next() {
  std::lock_guard guard(shared_->lock);
  if (shared_->finished.empty()) return std::nullopt;
  StateTaskOutcome out = std::move(shared_->finished.front());
  shared_->finished.pop_front();
  return out;
}

asio::awaitable<std::optional<StateTaskOutcome>> StateTaskSet::next() {
  for (;;) {
    // Registered before the queue is checked; a task finishing between the check and the wait
    // would otherwise notify nobody and leave this waiting.
    auto registration = shared_->done.register_waiter();
    {
      std::lock_guard guard(shared_->lock);
      if (!shared_->finished.empty()) {
        StateTaskOutcome out = std::move(shared_->finished.front());
        shared_->finished.pop_front();
        co_return out;
      }
      if (shared_->running == 0) co_return std::nullopt;
    }
    const bool woken = co_await shared_->done.wait(registration);
    if (!woken) co_return std::nullopt;
  }
}

// Keeps the first failure recorded and ignores later outcomes.
void FirstTaskError::record(StateTaskOutcome outcome, const char* fault_message) {
  if (error) return;
  if (!outcome.result) {
    error.emplace(internal_error(fault_message));
  } else if (!*outcome.result) {
    error.emplace(std::move(outcome.result->error()));
  }
}

}  // namespace vossel::state
