#pragma once
// Runs one store call on the host's store pool and waits for it on the
// calling thread (a gRPC or QUIC worker thread).

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <exception>

namespace vossel_host {

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  try {
    return asio::co_spawn(pool, std::move(task), asio::use_future).get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vossel-host: store call failed: %s\n", e.what());
    throw;
  }
}

}  // namespace vossel_host
