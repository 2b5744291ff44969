/*
 * Lets coroutines share or exclusively own a resource: lock_shared and lock loop over their
 * non-waiting try_ forms and suspend between attempts until a release wakes them. Waking hands
 * nothing over, so woken waiters compete again. A nullopt from either means the wait ended
 * unsuccessfully and no guard is held.
 */
#include "vossel/index/async_rw_lock.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::index {

asio::awaitable<std::optional<AsyncRwLock::Guard>> AsyncRwLock::lock_shared() {
  for (;;) {
    // Registered before the attempt, so a release right after a failed
    // attempt still wakes this waiter.
    auto registration = released_.register_waiter();
    if (auto guard = try_lock_shared()) co_return std::move(guard);
    if (!co_await released_.wait(registration)) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<AsyncRwLock::Guard>> AsyncRwLock::lock() {
  for (;;) {
    auto registration = released_.register_waiter();
    if (auto guard = try_lock()) co_return std::move(guard);
    if (!co_await released_.wait(registration)) co_return std::nullopt;
  }
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock_shared() {
  std::lock_guard hold(lock_);
  // Only a writer already holding the lock refuses readers, not one still waiting in lock().
  if (writer_) return std::nullopt;
  ++readers_;
  return std::optional<Guard>(std::in_place, this, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock() {
  std::lock_guard hold(lock_);
  if (writer_ || readers_ != 0) return std::nullopt;
  writer_ = true;
  return std::optional<Guard>(std::in_place, this, true);
}

void AsyncRwLock::release(bool exclusive) {
  {
    std::lock_guard hold(lock_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
  }
  // Comes after lock_ is dropped, so a woken waiter can take it.
  released_.notify_waiters();
}

}  // namespace vossel::index
