#include "../src/pool_job.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <stdexcept>

#include "vossel/testing/await.hpp"

namespace vossel::index {
namespace {

// An exception that escapes a job reaches the awaiting caller as that
// exception; it must not turn into an I/O error the caller would handle as one.
TEST(RunIoJob, EscapedExceptionIsRaisedInTheAwaiter) {
  asio::io_context ctx;
  EXPECT_THROW(testing::run_await(ctx, []() -> asio::awaitable<io::IoResult<int>> {
                 std::move_only_function<io::IoResult<int>()> job = []() -> io::IoResult<int> {
                   throw std::logic_error("job broke");
                 };
                 co_return co_await run_io_job<int>(std::move(job));
               }()),
               std::logic_error);
}

TEST(RunIoJob, JobResultIsHandedOverUnchanged) {
  asio::io_context ctx;
  auto got = testing::run_await(ctx, []() -> asio::awaitable<io::IoResult<int>> {
    std::move_only_function<io::IoResult<int>()> job = []() -> io::IoResult<int> {
      return std::unexpected(io::IoError::from_errno(EIO));
    };
    co_return co_await run_io_job<int>(std::move(job));
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_os(EIO));
}

}  // namespace
}  // namespace vossel::index
