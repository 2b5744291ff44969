#pragma once
// Runs one store call on the host's store pool and waits for it on the
// calling thread (a gRPC or QUIC worker thread).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

namespace vossel_host {

// The spawn without the call's value type: one per file rather than one per
// type (each cost about as much compile time as the service code using it).
inline void run_void(asio::thread_pool& pool, asio::awaitable<void> task) {
  try {
    asio::co_spawn(pool, std::move(task), asio::use_future).get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vossel-host: store call failed: %s\n", e.what());
    throw;
  }
}

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  std::optional<T> out;  // the caller waits until the task has ended
  run_void(pool, run_into(std::move(task), out));
  return std::move(*out);
}

}  // namespace vossel_host
