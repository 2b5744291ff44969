#pragma once
// A one-byte lock for process-wide registries that are held only for a few
// instructions (to add an entry or swap a list out). It is constant-initialised,
// so it is usable during static initialisation and teardown, where a
// std::mutex's lifetime would be in question. Waiters sleep in the kernel
// (atomic wait) instead of spinning.
//
// Thread-safe; not recursive. Meets BasicLockable (std::lock_guard works).

#include <atomic>

namespace vossel::base {

class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    flag_.clear(std::memory_order_release);
    flag_.notify_one();
  }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace vossel::base
