#pragma once
// Drives one coroutine to its end on a private io_context.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace vossel::records::test {

template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return future.get();
}

}  // namespace vossel::records::test
