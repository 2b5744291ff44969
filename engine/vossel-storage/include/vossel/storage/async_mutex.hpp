#pragma once
// A mutual-exclusion lock for engine coroutines: a waiting coroutine sleeps
// instead of blocking its thread. Meant for rarely contended locks (a store's
// drain lock); a release wakes every waiter and one of them wins.
//
// Thread-safe: `locked_` is an atomic flag; `released_` has its own lock.

#include <asio/awaitable.hpp>
#include <atomic>
#include <optional>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::storage {

class AsyncMutex {
 public:
  // Holds the lock until destroyed or moved from.
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Sleeps until the lock is free and takes it. nullopt when a cancellation
  // signal on the awaiting coroutine ended the wait (the lock is not held then).
  asio::awaitable<std::optional<Guard>> lock();

  // Takes the lock when it is free; never waits.
  std::optional<Guard> try_lock();

  bool is_locked() const { return locked_.load(std::memory_order_acquire); }

 private:
  void unlock();

  std::atomic<bool> locked_{false};
  WakeAllNotification released_;
};

}  // namespace vossel::storage
