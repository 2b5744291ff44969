/*
 * A reader-writer lock for coroutines: waiters suspend on a notification, and state_lock_ is held
 * only for brief updates of the shared counters. Waiting writers turn new readers away, so a
 * stream of readers cannot starve them. A release notifies the waiters, which then compete again
 * from the top of their loops.
 */
#include "vossel/storage/async_rw_lock.hpp"

namespace vossel::storage {

bool AsyncRwLock::try_read_locked() {
  std::lock_guard lock(state_lock_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

// Ignores writers_waiting_, so it can take the lock ahead of writers suspended in lock().
bool AsyncRwLock::try_write_locked() {
  std::lock_guard lock(state_lock_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock_shared() {
  if (!try_read_locked()) return std::nullopt;
  return std::optional<Guard>(std::in_place, this, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock() {
  if (!try_write_locked()) return std::nullopt;
  return std::optional<Guard>(std::in_place, this, true);
}

asio::awaitable<std::optional<AsyncRwLock::Guard>> AsyncRwLock::lock_shared() {
  for (;;) {
    // Registered before the attempt, so a release right after a failed
    // attempt still wakes this waiter.
    auto registration = released_.register_waiter();
    if (try_read_locked()) co_return std::optional<Guard>(std::in_place, this, false);
    if (!co_await released_.wait(registration)) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<AsyncRwLock::Guard>> AsyncRwLock::lock() {
  {
    // Counted once per call, not per retry. Both ways out of the loop must take it back, or
    // readers would stay shut out.
    std::lock_guard lock(state_lock_);
    ++writers_waiting_;
  }
  for (;;) {
    auto registration = released_.register_waiter();
    bool taken = false;
    {
      std::lock_guard lock(state_lock_);
      if (!writer_ && readers_ == 0) {
        writer_ = true;
        // Dropped in the same critical section that sets writer_, so no reader can slip in
        // between.
        --writers_waiting_;
        taken = true;
      }
    }
    if (taken) co_return std::optional<Guard>(std::in_place, this, true);
    if (!co_await released_.wait(registration)) {
      {
        std::lock_guard lock(state_lock_);
        --writers_waiting_;
      }
      // Readers held back by this writer may go now.
      released_.notify_waiters();
      co_return std::nullopt;
    }
  }
}

// The flag must match the mode the lock was taken in, since it picks which state is undone.
void AsyncRwLock::unlock(bool write) {
  {
    std::lock_guard lock(state_lock_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
  }
  released_.notify_waiters();
}

}  // namespace vossel::storage
