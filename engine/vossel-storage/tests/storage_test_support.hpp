#pragma once
// Helpers of the storage tests on top of the engine-wide test support.

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "vossel/testing/test_support.hpp"

namespace vossel::storage::test {

namespace fs = std::filesystem;
using vossel::testing::read_file;
using vossel::testing::run;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// Polls `ctx` until `done` holds or a generous limit passes (slow machines).
template <class Predicate>
bool poll_until(asio::io_context& ctx, Predicate done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ctx.restart();
    if (ctx.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vossel::storage::test
