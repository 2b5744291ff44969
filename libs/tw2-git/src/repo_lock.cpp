#include "tw2/git/repo_lock.hpp"

namespace tw2::git {

void RepoLock::lock() {
  std::unique_lock lk(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lk, [&] { return serving_ == ticket; });
}

void RepoLock::unlock() {
  {
    std::lock_guard lk(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

bool RepoLock::try_lock() {
  std::lock_guard lk(mutex_);
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

}  // namespace tw2::git
