/*
 * A reader/writer lock whose waiters suspend their coroutine instead of blocking a thread.
 * try_take changes the reader count or writer flag under lock_, a Guard undoes that through
 * unlock, and released_ wakes the waiters to try again.
 */
#include "vossel/content/guarded_block.hpp"

namespace vossel::content {

GuardedBlock::Guard::~Guard() {
  if (block_) block_->unlock(exclusive_);
}

bool GuardedBlock::try_take(bool exclusive) {
  std::lock_guard lk(lock_);
  if (writer_ || (exclusive && readers_ > 0)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void GuardedBlock::unlock(bool exclusive) {
  {
    std::lock_guard lk(lock_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
  }
  released_.notify_waiters();
}

std::optional<GuardedBlock::Guard> GuardedBlock::try_lock() {
  if (!try_take(true)) return std::nullopt;
  return Guard(shared_from_this(), true);
}

asio::awaitable<std::optional<GuardedBlock::Guard>> GuardedBlock::lock_shared() {
  for (;;) {
    // Registered before the attempt, so a release between a failed attempt and the wait is not
    // missed.
    auto registration = released_.register_waiter();
    if (try_take(false)) co_return Guard(shared_from_this(), false);
    // A wait that reports false ends the call without the lock.
    if (!co_await released_.wait(registration)) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<GuardedBlock::Guard>> GuardedBlock::lock() {
  for (;;) {
    auto registration = released_.register_waiter();
    if (try_take(true)) co_return Guard(shared_from_this(), true);
    if (!co_await released_.wait(registration)) co_return std::nullopt;
  }
}

}  // namespace vossel::content
