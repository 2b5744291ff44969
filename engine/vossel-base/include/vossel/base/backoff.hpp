#pragma once
// Retry back-off: a retried step keeps a RetryState and asks it, after each
// failure, how long to wait. The base delay doubles up to a ceiling, the wait
// carries a jitter of at most 100 ms either way, and after `max_attempts`
// delays the answer is "give up". Which failures are retryable is the caller's
// decision.
//
//   RetryState retry{.current_delay_ms = 50, .max_delay_ms = 1000, .max_attempts = 60};
//   for (;;) {
//     auto r = co_await step();
//     if (r || !retryable(r.error()) || !co_await wait_retry_backoff(retry)) co_return r;
//   }

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vossel::base {

// Owned by the caller; used by one task at a time.
struct RetryState {
  std::uint64_t current_delay_ms = 0;  // base delay of the next wait
  std::uint64_t max_delay_ms = 0;      // ceiling of the base delay
  std::uint64_t attempt = 0;           // delays handed out so far
  std::uint64_t max_attempts = 0;      // delays that may be handed out
  float jitter = 0.5f;                 // jitter as a fraction of the base delay
};

// The next delay, or nullopt (give up) once `max_attempts` delays were handed
// out, which leaves the state unchanged. Draws from the calling thread's
// random generator.
std::optional<std::chrono::milliseconds> next_retry_delay(RetryState& state);

// As next_retry_delay with the 32-bit random draw given; only its 24 high bits
// are used.
std::optional<std::chrono::milliseconds> next_retry_delay_with_draw(RetryState& state, std::uint32_t draw);

// Asks next_retry_delay; returns false at once (no wait) when it gives up,
// otherwise sleeps on the calling coroutine's executor for the delay and
// returns true. The calling thread is not blocked.
asio::awaitable<bool> wait_retry_backoff(RetryState& state);

}  // namespace vossel::base
