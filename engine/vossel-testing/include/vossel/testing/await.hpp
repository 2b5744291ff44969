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

namespace await_detail {

// Where a runner's coroutine leaves its value: shared, so a coroutine still
// pending after a timeout writes into live memory; an optional, so T need not
// be default-constructible.
template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

template <class T>
asio::awaitable<void> fill_slot(asio::awaitable<T> inner, std::shared_ptr<Slot<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(inner);
    out->emplace(true);
  } else {
    out->emplace(co_await std::move(inner));
  }
}

// The runners' work on a coroutine without a value, compiled once (await.cpp):
// the spawning and the waiting do not depend on the awaited type, and every
// awaited type spawned through a template of its own cost a test file more
// compile time than its tests.
void run_void(asio::io_context& ctx, asio::awaitable<void> body, std::chrono::seconds limit);
bool run_void_on_pool(asio::awaitable<void> body, std::size_t threads, std::chrono::seconds limit);

}  // namespace await_detail

// Runs `aw` on `ctx` from this thread until it ends and returns its value;
// an exception that escaped it is raised again here, and one that has not
// ended within `limit` raises one too. The context is kept running while the
// coroutine waits on work of other threads (a pool may resume it there), and
// the result is handed back through the context, so it is never read before
// it exists.
template <class T>
T run_await(asio::io_context& ctx, asio::awaitable<T> aw,
            std::chrono::seconds limit = std::chrono::seconds(300)) {
  auto out = std::make_shared<await_detail::Slot<T>>();
  await_detail::run_void(ctx, await_detail::fill_slot(std::move(aw), out), limit);
  if constexpr (!std::is_void_v<T>) return std::move(**out);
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
  auto out = std::make_shared<await_detail::Slot<T>>();
  if (!await_detail::run_void_on_pool(await_detail::fill_slot(std::move(aw), out), threads, limit)) {
    return std::nullopt;
  }
  return std::move(**out);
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
