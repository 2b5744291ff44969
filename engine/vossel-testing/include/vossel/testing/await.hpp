#pragma once
// Driving coroutines and background work from a test thread.
//
// Every runner here fails the test when the awaited code throws or does not
// finish: the exception is raised again on the test thread (GoogleTest reports
// it as a failure of the test), so no caller ever reads a result that was
// never produced.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "vossel/testing/thread_stacks.hpp"

namespace vossel::testing {

// Runs `aw` on `ctx` from this thread until it ends and returns its value;
// an exception that escaped it is raised again here, and one that has not
// ended within `limit` raises one too. The context is kept running while the
// coroutine waits on work of other threads (a pool may resume it there), and
// the result is handed back through the context, so it is never read before
// it exists.
template <class T>
T run_await(asio::io_context& ctx, asio::awaitable<T> aw,
            std::chrono::seconds limit = std::chrono::seconds(300)) {
  // Through an optional: T need not be default-constructible. Shared, so a
  // coroutine still pending after a timeout writes into live memory.
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    std::optional<Slot> out;
    std::exception_ptr failure;
    bool finished = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  };
  auto state = std::make_shared<State>();
  state->work.emplace(ctx.get_executor());
  auto body = [](asio::awaitable<T> inner, std::shared_ptr<State> st) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      st->out.emplace(true);
    } else {
      st->out.emplace(co_await std::move(inner));
    }
  };
  asio::co_spawn(ctx, body(std::move(aw), state), [state](std::exception_ptr e) {
    state->failure = e;
    state->finished = true;
    state->work.reset();
  });
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state->finished) {
    if (std::chrono::steady_clock::now() > deadline) {
      print_thread_stacks();
      state->work.reset();
      throw std::runtime_error("run_await: the awaited coroutine did not finish in time");
    }
    ctx.run_for(std::chrono::milliseconds(50));
    if (ctx.stopped() && !state->finished) ctx.restart();
  }
  ctx.run();  // work the coroutine left queued (detached tasks) runs to its end too
  ctx.restart();
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*state->out);
}

// The same on a private io_context.
template <class T>
T run_await(asio::awaitable<T> aw) {
  asio::io_context ctx;
  return run_await(ctx, std::move(aw));
}

// Runs `aw` on a pool of `threads` threads and returns its value, or nothing
// (after failing the test) when it has not finished within `limit`. A stuck
// pool is leaked rather than joined, so a hang cannot block the test binary.
// An exception that escaped `aw` is raised again here.
template <class T>
std::optional<T> run_on_pool(asio::awaitable<T> aw, std::size_t threads = 3,
                             std::chrono::seconds limit = std::chrono::seconds(300)) {
  auto pool = std::make_shared<asio::thread_pool>(threads);
  auto future = asio::co_spawn(*pool, std::move(aw), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the awaited work did not finish in time";
    print_thread_stacks();
    new std::shared_ptr<asio::thread_pool>(pool);  // leaked on purpose
    return std::nullopt;
  }
  pool->join();
  return future.get();
}

// Polls `done` until it holds or `limit` passes (a loaded machine or a
// sanitizer may be slow); false when it never held. For conditions that other
// threads make true and that offer nothing to wait on.
template <class Predicate>
bool poll_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same, running the ready handlers of `ctx` on this thread between checks.
template <class Predicate>
bool poll_until(asio::io_context& ctx, Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ctx.restart();
    if (ctx.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vossel::testing
