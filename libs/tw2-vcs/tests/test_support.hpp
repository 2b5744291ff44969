#pragma once
// Helpers shared by this library's tests.

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vcs::test_support {

using tw2::testing::TempDir;


// Runs `task` to completion on a private io_context and answers its result.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace tw2::vcs::test_support
