#pragma once
// An asynchronous counting semaphore with a 64-bit permit count, for limits
// shared by many tasks (the cache-gets limiter of a remote connection, the
// write path's file and compress limits).
// Thread-safe. Lock: `lock_` guards `free_`; it is never held while waiters
// are woken.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <utility>

#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::session {

class CountingPermits {
 public:
  explicit CountingPermits(std::uint64_t permits) : free_(permits) {}

  // One permit, given back when destroyed; empty (held() false) after a
  // cancelled wait.
  class Permit {
   public:
    explicit Permit(CountingPermits* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->give_back();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    CountingPermits* owner_;
  };

  // Waits for a free permit.
  asio::awaitable<Permit> acquire() {
    for (;;) {
      auto registration = changed_.register_waiter();
      {
        std::lock_guard lk(lock_);
        if (free_ > 0) {
          --free_;
          co_return Permit(this);
        }
      }
      if (!co_await changed_.wait(registration)) co_return Permit(nullptr);
    }
  }

  // Adds `count` free permits for good (a pool that grows with its load).
  void add_permits(std::uint64_t count) {
    {
      std::lock_guard lk(lock_);
      free_ += count;
    }
    changed_.notify_waiters();
  }

  std::uint64_t available() const {
    std::lock_guard lk(lock_);
    return free_;
  }

 private:
  void give_back() {
    {
      std::lock_guard lk(lock_);
      ++free_;
    }
    changed_.notify_waiters();
  }

  mutable std::mutex lock_;
  std::uint64_t free_;
  storage::WakeAllNotification changed_;
};

}  // namespace vossel::session
