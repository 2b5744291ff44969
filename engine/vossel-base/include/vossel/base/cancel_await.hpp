#pragma once
// Awaiting with a cancellation token (cancel.hpp) from engine coroutines.

#include <asio/awaitable.hpp>
#include <chrono>

#include "vossel/base/cancel.hpp"

namespace vossel::base {

// Waits `duration` on the calling coroutine's executor. Returns true when the
// whole time passed, false as soon as `token` is cancelled (at once when it
// already is).
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken token);

}  // namespace vossel::base
