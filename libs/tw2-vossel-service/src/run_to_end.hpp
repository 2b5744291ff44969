#pragma once
// The service's steps are coroutines whose engine calls block inline; the
// synchronous entries run each to the end on an executor of its own.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace tw2::vossel_service {

template <class T>
T run_to_end(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace tw2::vossel_service
