#include "vossel/storage/async_mutex.hpp"

namespace vossel::storage {

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  for (;;) {
    // Registered before the attempt, so a release right after a failed
    // attempt still wakes this waiter.
    auto registration = released_.register_waiter();
    if (auto guard = try_lock()) co_return std::move(guard);
    if (!co_await released_.wait(registration)) co_return std::nullopt;
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  return std::optional<Guard>(std::in_place, this);
}

void AsyncMutex::unlock() {
  locked_.store(false, std::memory_order_release);
  released_.notify_waiters();
}

}  // namespace vossel::storage
