#include "vossel/base/backoff.hpp"

#include <sys/random.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

namespace vossel::base {
namespace {

// Float-to-integer conversion that saturates: NaN and negatives give 0, values
// beyond the range give the maximum.
std::uint64_t saturating_to_u64(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add_signed(std::uint64_t base, std::int64_t offset) {
  if (offset >= 0) {
    const auto add = static_cast<std::uint64_t>(offset);
    return base > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                   : base + add;
  }
  const std::uint64_t sub = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return base < sub ? 0 : base - sub;
}

std::uint32_t draw_u32() {
  thread_local std::mt19937 generator = [] {
    std::uint32_t seed[4] = {};
    if (::getrandom(seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      // No entropy yet: the clock and the thread are enough for jitter.
      seed[0] = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      seed[1] = static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937(seq);
  }();
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

std::optional<std::chrono::milliseconds> next_retry_delay_with_draw(RetryState& state, std::uint32_t draw) {
  if (state.attempt >= state.max_attempts) return std::nullopt;
  const std::uint64_t base = state.current_delay_ms;
  const float u = static_cast<float>(draw >> 8) * (1.0f / 16777216.0f);  // [0, 1)
  const std::uint64_t span = std::min<std::uint64_t>(saturating_to_u64(state.jitter * static_cast<float>(base)), 100);
  const auto offset = static_cast<std::int64_t>((2.0f * std::min(u, 1.0f) - 1.0f) * static_cast<float>(span));
  const std::uint64_t delay = saturating_add_signed(base, offset);
  const std::uint64_t doubled = base > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : base * 2;
  state.current_delay_ms = std::min(doubled, state.max_delay_ms);
  state.attempt += 1;
  // Millisecond counts beyond the signed range of the duration saturate.
  const auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(delay, max_ms)));
}

std::optional<std::chrono::milliseconds> next_retry_delay(RetryState& state) {
  if (state.attempt >= state.max_attempts) return std::nullopt;
  return next_retry_delay_with_draw(state, draw_u32());
}

asio::awaitable<bool> wait_retry_backoff(RetryState& state) {
  const std::optional<std::chrono::milliseconds> delay = next_retry_delay(state);
  if (!delay) co_return false;
  // The first timer of an executor opens its reactor's descriptors, and a
  // retry is often waiting out just that shortage (EMFILE): without a timer
  // the caller gives up and reports its own failure rather than a throw.
  std::optional<asio::steady_timer> timer;
  try {
    timer.emplace(co_await asio::this_coro::executor);
  } catch (const std::system_error&) {
    co_return false;
  }
  // The timer's clock cannot express an arbitrarily far expiry; clamp to a year.
  timer->expires_after(std::min<std::chrono::milliseconds>(*delay, std::chrono::hours(24 * 365)));
  // An aborted wait (the executor is going away) still counts as the wait.
  std::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return true;
}

}  // namespace vossel::base
