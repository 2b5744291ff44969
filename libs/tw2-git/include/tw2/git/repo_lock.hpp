#pragma once
// The per-repository lock that serialises git runs. It guards no data; waiters
// are served strictly in arrival order (first come, first served).

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tw2::git {

// Lock: `mutex_` guards `next_ticket_` and `serving_`. Not re-entrant.
class RepoLock {
 public:
  // Blocks until every earlier caller has released the lock.
  void lock();
  void unlock();
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace tw2::git
