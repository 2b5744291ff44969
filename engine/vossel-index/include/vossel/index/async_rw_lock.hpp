#pragma once
// A read-write lock for engine coroutines: readers share it, a writer has it
// alone; a waiting coroutine sleeps instead of blocking its thread. Meant for
// bucket slots, which are rarely contended. No fairness: a release wakes every
// waiter and they try again.
//
// Thread-safe: `lock_` guards readers_ and writer_; `released_` has its own lock.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::index {

class AsyncRwLock {
 public:
  // Holds a shared or the exclusive hold until destroyed or moved from.
  class Guard {
   public:
    Guard(AsyncRwLock* owner, bool exclusive) : owner_(owner), exclusive_(exclusive) {}
    ~Guard() {
      if (owner_ != nullptr) owner_->release(exclusive_);
    }
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    AsyncRwLock* owner_;
    bool exclusive_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Sleep until the hold is granted; nullopt when a cancellation signal ended
  // the wait (nothing is held then).
  asio::awaitable<std::optional<Guard>> lock_shared();
  asio::awaitable<std::optional<Guard>> lock();

  std::optional<Guard> try_lock_shared();
  std::optional<Guard> try_lock();

 private:
  void release(bool exclusive);

  std::mutex lock_;
  std::uint32_t readers_ = 0;
  bool writer_ = false;
  storage::WakeAllNotification released_;
};

}  // namespace vossel::index
