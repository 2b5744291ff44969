#pragma once
// Store work that keeps the execution context of the engine call it was
// started for: work spawned away from the call's executor (a cache fill, a
// service call, a mutable-store job) is wrapped with carry_execution_context,
// so that it still finds the call's context when it runs on another task or
// thread. Work spawned on the call's own executor (the chunker, the fragment
// writer) has it already.
//
// A task runs inside a context when its executor is an ExecutionContextExecutor:
// every step of the task (its start and each resumption, on whatever thread)
// then runs with the context installed in the thread's current-context slot.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vossel/storage/execution_context.hpp"

namespace vossel::storage {

// Runs work on `inner` with `context` installed around each piece of work.
// Copies share the context; usable from any thread.
class ExecutionContextExecutor {
 public:
  ExecutionContextExecutor(asio::any_io_executor inner, std::shared_ptr<ExecutionContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  template <class Property>
  auto query(const Property& property) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> std::enable_if_t<asio::can_require<const asio::any_io_executor&, Property>::value,
                          ExecutionContextExecutor> {
    return ExecutionContextExecutor(asio::any_io_executor(asio::require(inner_, property)), context_);
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> std::enable_if_t<asio::can_prefer<const asio::any_io_executor&, Property>::value,
                          ExecutionContextExecutor> {
    return ExecutionContextExecutor(asio::any_io_executor(asio::prefer(inner_, property)), context_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([context = context_, f = std::decay_t<Function>(std::forward<Function>(f))]() mutable {
      ExecutionContextScope scope(context);
      std::move(f)();
    });
  }

  friend bool operator==(const ExecutionContextExecutor& a, const ExecutionContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ExecutionContextExecutor& a, const ExecutionContextExecutor& b) noexcept {
    return !(a == b);
  }

  const std::shared_ptr<ExecutionContext>& context() const noexcept { return context_; }
  const asio::any_io_executor& inner() const noexcept { return inner_; }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<ExecutionContext> context_;
};

namespace carry_detail {

// Runs `work` as a task of its own on the context's executor (built on the
// awaiting coroutine's executor) and resumes the awaiting coroutine when it
// ends. The resumption is posted, never run inline, so the awaiting side does
// not continue inside the context's scope. A cancellation signal on the
// awaiting coroutine is passed to the task. Compiled once (context_carry.cpp):
// spawning a task is the same for every value type, and one spawn per value
// type cost each file that carried several types seconds of compile time.
asio::awaitable<void> run_void_with_context(std::shared_ptr<ExecutionContext> context, asio::awaitable<void> work);

// Shared with the awaiting side, which may be gone when the task ends.
template <class T>
asio::awaitable<void> fill_result(asio::awaitable<T> work, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(work));
}

template <class T>
asio::awaitable<T> run_with_context(std::shared_ptr<ExecutionContext> context, asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    // Named, not a temporary inside co_await (g++ 12 destroys such temporaries twice).
    auto carried = run_void_with_context(std::move(context), std::move(work));
    co_await std::move(carried);
  } else {
    auto out = std::make_shared<std::optional<T>>();
    auto carried = run_void_with_context(std::move(context), fill_result(std::move(work), out));
    co_await std::move(carried);
    co_return std::move(**out);
  }
}

}  // namespace carry_detail

// Asks for the current execution context now. With one, the result runs
// `work` with that context installed for the whole of its run (on the
// awaiting coroutine's executor); without one, the result is `work` itself.
// An exception escaping `work` reaches the awaiting coroutine.
template <class T>
asio::awaitable<T> carry_execution_context(asio::awaitable<T> work) {
  auto context = try_current_execution_context();
  if (!context) return work;
  return carry_detail::run_with_context<T>(std::move(context), std::move(work));
}

}  // namespace vossel::storage
