#pragma once
// The read-write lock for engine coroutines: a waiting coroutine sleeps instead
// of blocking its thread. Many readers or one writer. A waiting writer bars new
// readers, so readers that keep arriving (appends, bucket reads) cannot starve
// a writer (a packfile-list reload, a fan-out); the price is that a holder
// must never take the same lock for reading again while it holds it (a writer
// queued in between would wait for it forever).
//
// Thread-safe. Lock: `state_lock_` guards the three counters and is held only
// for a few instructions; `released_` has its own lock and is notified after
// `state_lock_` is released.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::storage {

class AsyncRwLock {
 public:
  // Holds a read or the write lock until destroyed, moved from or released.
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool write) : lock_(lock), write_(write) {}
    ~Guard() { release(); }
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), write_(other.write_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        write_ = other.write_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool held() const { return lock_ != nullptr; }
    // Gives the lock back now; idempotent.
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock(write_);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool write_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Sleep until the lock can be had; nullopt when a cancellation signal on the
  // awaiting coroutine ended the wait (nothing is held then).
  asio::awaitable<std::optional<Guard>> lock_shared();
  asio::awaitable<std::optional<Guard>> lock();

  // Take the lock when it is free at once; never wait. try_lock ignores
  // queued writers (it only succeeds when nobody holds the lock).
  std::optional<Guard> try_lock_shared();
  std::optional<Guard> try_lock();

 private:
  bool try_read_locked();
  bool try_write_locked();
  void unlock(bool write);

  std::mutex state_lock_;
  std::uint32_t readers_ = 0;          // guarded by state_lock_
  bool writer_ = false;                // guarded by state_lock_
  std::uint32_t writers_waiting_ = 0;  // guarded by state_lock_
  WakeAllNotification released_;
};

}  // namespace vossel::storage
