#include "../src/io_job.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <stdexcept>

#include "vossel/testing/await.hpp"

namespace vossel::mutable_store {
namespace {

// An exception that escapes a job reaches the awaiting caller as that
// exception, never as the empty answer a caller takes for "nothing there".
TEST(RunPoolJob, EscapedExceptionIsRaisedInTheAwaiter) {
  asio::io_context ctx;
  EXPECT_THROW(testing::run_await(ctx, []() -> asio::awaitable<std::optional<int>> {
                 std::move_only_function<int()> job = []() -> int { throw std::logic_error("job broke"); };
                 co_return co_await run_pool_job<int>(std::move(job));
               }()),
               std::logic_error);
}

TEST(RunPoolJob, JobResultIsHandedOver) {
  asio::io_context ctx;
  auto got = testing::run_await(ctx, []() -> asio::awaitable<std::optional<int>> {
    std::move_only_function<int()> job = [] { return 5; };
    co_return co_await run_pool_job<int>(std::move(job));
  }());
  EXPECT_EQ(got, std::optional<int>(5));
}

}  // namespace
}  // namespace vossel::mutable_store
