#include "vossel/base/backoff.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "vossel/testing/process_leaks.hpp"

namespace vossel::base {
namespace {

constexpr std::uint32_t kLowestDraw = 0;
constexpr std::uint32_t kHighestDraw = 0xFFFFFFFFu;

TEST(RetryBackoff, BaseDelaysDoubleUpToTheCeiling) {
  RetryState state{50, 1000, 0, 60, 0.5f};
  const std::uint64_t bases[] = {50, 100, 200, 400, 800, 1000, 1000, 1000};
  for (const std::uint64_t base : bases) {
    EXPECT_EQ(state.current_delay_ms, base);
    ASSERT_TRUE(next_retry_delay(state).has_value());
  }
  EXPECT_EQ(state.attempt, 8u);
}

TEST(RetryBackoff, JitterBoundsAtBothEndsOfTheDraw) {
  struct Case {
    std::uint64_t base;
    float jitter;
    std::int64_t lowest;   // delay for the smallest draw
    std::int64_t highest;  // delay for the largest draw
  };
  const Case cases[] = {
      {50, 0.5f, 25, 74},         // span 25: [25, 75)
      {100, 0.5f, 50, 149},       // span 50
      {400, 0.5f, 300, 499},      // span capped at 100
      {30000, 0.5f, 29900, 30099},
      {80, 0.0f, 80, 80},         // no jitter
      {80, -1.0f, 80, 80},        // negative product: span 0
      {80, std::numeric_limits<float>::quiet_NaN(), 80, 80},
  };
  for (const Case& c : cases) {
    RetryState low{c.base, 1u << 30, 0, 10, c.jitter};
    RetryState high = low;
    EXPECT_EQ(next_retry_delay_with_draw(low, kLowestDraw)->count(), c.lowest) << c.base;
    EXPECT_EQ(next_retry_delay_with_draw(high, kHighestDraw)->count(), c.highest) << c.base;
  }
}

TEST(RetryBackoff, RandomDelaysStayInTheirWindow) {
  for (int run = 0; run < 200; ++run) {
    RetryState state{50, 1000, 0, 60, 0.5f};
    for (int i = 0; i < 60; ++i) {
      const std::uint64_t base = state.current_delay_ms;
      const std::int64_t span = std::min<std::int64_t>(static_cast<std::int64_t>(base / 2), 100);
      const auto delay = next_retry_delay(state);
      ASSERT_TRUE(delay.has_value());
      EXPECT_GT(delay->count(), static_cast<std::int64_t>(base) - span - 1);
      EXPECT_LT(delay->count(), static_cast<std::int64_t>(base) + span);
    }
  }
}

TEST(RetryBackoff, GivesUpAfterMaxAttemptsAndLeavesTheStateAlone) {
  RetryState state{50, 1000, 0, 60, 0.5f};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(next_retry_delay(state).has_value());
  const RetryState before = state;
  EXPECT_FALSE(next_retry_delay(state).has_value());
  EXPECT_FALSE(next_retry_delay(state).has_value());
  EXPECT_EQ(state.attempt, before.attempt);
  EXPECT_EQ(state.current_delay_ms, before.current_delay_ms);

  RetryState never{10, 100, 0, 0, 0.5f};
  EXPECT_FALSE(next_retry_delay(never).has_value());
}

TEST(RetryBackoff, TenthQuicWaitIsAboutThirtySeconds) {
  RetryState state{1000, 30000, 0, 10, 0.5f};
  std::optional<std::chrono::milliseconds> last;
  for (int i = 0; i < 10; ++i) last = next_retry_delay(state);
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(last->count(), 29900);
  EXPECT_LT(last->count(), 30100);
  EXPECT_FALSE(next_retry_delay(state).has_value());
}

TEST(RetryBackoff, ZeroJitterGivesExactDoubling) {
  RetryState state{10, 10000, 0, 100, 0.0f};
  const std::int64_t expected[] = {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10000, 10000};
  for (const std::int64_t e : expected) EXPECT_EQ(next_retry_delay(state)->count(), e);
}

TEST(RetryBackoff, HugeDelaysSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  RetryState state{max, max, 0, 3, 0.5f};
  const auto delay = next_retry_delay_with_draw(state, kHighestDraw);
  ASSERT_TRUE(delay.has_value());
  EXPECT_EQ(delay->count(), std::numeric_limits<std::chrono::milliseconds::rep>::max());
  EXPECT_EQ(state.current_delay_ms, max);
}

// Runs `task` on a fresh io_context; returns its result.
bool run_wait(RetryState& state, bool poll_only, bool& finished) {
  asio::io_context ctx;
  bool result = false;
  finished = false;
  asio::co_spawn(ctx, wait_retry_backoff(state), [&](std::exception_ptr e, bool r) {
    ASSERT_FALSE(e);
    result = r;
    finished = true;
  });
  if (poll_only) {
    ctx.poll();
  } else {
    ctx.run();
  }
  return result;
}

TEST(RetryBackoff, AWaitWithoutDescriptorsForATimerGivesUpInsteadOfThrowing) {
  // Created before the shortage: only the first timer opens the reactor.
  asio::io_context ctx;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  struct Restore {
    rlimit& saved;
    std::vector<int>& held;
    ~Restore() {
      for (const int fd : held) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  } restore{saved, held};
  const std::set<int> open = vossel::testing::open_descriptors();
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(*open.rbegin() + 9);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  RetryState state{1, 1, 0, 5, 0.0f};
  std::exception_ptr thrown;
  std::optional<bool> waited;
  asio::co_spawn(ctx, wait_retry_backoff(state), [&](std::exception_ptr e, bool r) {
    thrown = e;
    waited = r;
  });
  ctx.run();
  EXPECT_FALSE(thrown);
  EXPECT_EQ(waited, false);
}

TEST(RetryBackoff, WaitReturnsFalseAtOnceWhenGivingUp) {
  RetryState state{1000, 1000, 5, 5, 0.5f};
  bool finished = false;
  // Only handlers that are ready run under poll(): a scheduled timer would not.
  EXPECT_FALSE(run_wait(state, true, finished));
  EXPECT_TRUE(finished);
  EXPECT_EQ(state.attempt, 5u);
}

TEST(RetryBackoff, WaitSleepsForTheDelay) {
  RetryState state{30, 1000, 0, 3, 0.0f};
  bool finished = false;
  EXPECT_FALSE((run_wait(state, true, finished), finished));  // not done before the timer fires
  RetryState second{30, 1000, 0, 3, 0.0f};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_wait(second, false, finished));
  EXPECT_TRUE(finished);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(second.attempt, 1u);
  EXPECT_EQ(second.current_delay_ms, 60u);
}

}  // namespace
}  // namespace vossel::base
