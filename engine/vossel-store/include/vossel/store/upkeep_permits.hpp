#pragma once
// The two one-permit semaphores that order a store's upkeep: the maintenance
// permit (eviction of the oldest, verification, quiescing) and the compaction
// permit (compaction step, verification, destroying an unshared payload).
// When both are needed the maintenance permit is taken first.
//
// Thread-safe: each permit is an AsyncMutex; `closed_` is an atomic flag.
// Closing does not wake a waiter early: it gets the permit when the holder
// lets it go, sees the close and gives it back.

#include <asio/awaitable.hpp>
#include <atomic>
#include <optional>

#include "vossel/storage/async_mutex.hpp"

namespace vossel::store {

class PermitSemaphore {
 public:
  using Permit = storage::AsyncMutex::Guard;

  // Waits for the permit. nullopt once the semaphore is closed (or the wait
  // was cancelled): the caller stops instead of running unordered.
  asio::awaitable<std::optional<Permit>> acquire();
  // The permit when it is free and the semaphore open; never waits.
  std::optional<Permit> try_acquire();
  // Closes for good: every later acquire gives nullopt.
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  bool held() const { return mutex_.is_locked(); }

 private:
  storage::AsyncMutex mutex_;
  std::atomic<bool> closed_{false};
};

struct UpkeepPermits {
  PermitSemaphore maintenance;
  PermitSemaphore compaction;
};

}  // namespace vossel::store
