#pragma once
// The service's loads are coroutines whose engine calls block inline; the
// bridge's callers are blocking tasks. Each call runs its coroutine to the
// end on an executor of its own.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace tw2::vossel_bridge {

template <class T>
T run_to_end(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace tw2::vossel_bridge
