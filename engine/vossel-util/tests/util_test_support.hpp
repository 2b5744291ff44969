#pragma once
// Helpers of the utility tests on top of the engine-wide test support.

#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "vossel/testing/test_support.hpp"

namespace vossel::util::test {

using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

using vossel::testing::poll_until;

// An io_context run by a thread of its own until destroyed.
class BackgroundContext {
 public:
  BackgroundContext() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~BackgroundContext() { stop(); }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  void stop() {
    guard_.reset();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace vossel::util::test
