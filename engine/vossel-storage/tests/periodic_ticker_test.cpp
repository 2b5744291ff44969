#include "vossel/storage/periodic_ticker.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <optional>

#include "storage_test_support.hpp"

namespace vossel::storage::test {
namespace {

using std::chrono::milliseconds;

TEST(PeriodicTicker, TicksUntilStoppedAndNeverAfter) {
  asio::io_context io;
  std::atomic<int> ticks{0};
  bool stopped = false;
  int ticks_at_stop = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ticker = PeriodicTicker::start(co_await asio::this_coro::executor, milliseconds(1), [&] { ++ticks; });
        // Wait for a few ticks by yielding to the ticker's task.
        asio::steady_timer wait(co_await asio::this_coro::executor);
        while (ticks.load() < 3) {
          wait.expires_after(milliseconds(1));
          co_await wait.async_wait(asio::use_awaitable);
        }
        co_await ticker.stop();
        EXPECT_TRUE(ticker.finished());
        ticks_at_stop = ticks.load();
        stopped = true;
      },
      asio::detached);
  io.run();  // returns only once no task, the ticker's included, is left
  EXPECT_TRUE(stopped);
  EXPECT_GE(ticks_at_stop, 3);
  EXPECT_EQ(ticks.load(), ticks_at_stop);
}

TEST(PeriodicTicker, FirstTickComesOnePeriodLaterAndDestructionEndsIt) {
  asio::io_context io;
  int ticks = 0;
  std::optional<PeriodicTicker> ticker;
  ticker.emplace(PeriodicTicker::start(io.get_executor(), std::chrono::hours(1), [&] { ++ticks; }));
  io.poll();
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(ticker->finished());
  auto moved = std::move(*ticker);
  ticker.reset();  // a moved-from ticker goes quietly
  EXPECT_FALSE(moved.finished());
  {
    auto gone = std::move(moved);
  }  // stops without waiting
  io.run();  // would wait an hour if the task were still running
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace vossel::storage::test
