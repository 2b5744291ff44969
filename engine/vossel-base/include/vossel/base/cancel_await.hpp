#pragma once
// Awaiting with a cancellation token (cancel.hpp) from engine coroutines.

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "vossel/base/cancel.hpp"

namespace vossel::base {

// Waits `duration` on the calling coroutine's executor. Returns true when the
// whole time passed, false as soon as `token` is cancelled (at once when it
// already is).
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken token);

// Whether `state` (the awaiting coroutine's `co_await
// asio::this_coro::cancellation_state`) records a cancellation. A timer wait
// it cut short reads as a finished one, so a retry or poll loop asks this
// after each wait: its caller has gone and wants no further attempt. Not a
// coroutine of its own: awaiting one would throw in a caller that lets
// cancellations throw.
inline bool was_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace vossel::base
