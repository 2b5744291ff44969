/*
 * Gives each key a first-come lock: lock_key draws a ticket and waits for it, and the guard's
 * destructor admits the next.
 */
#include "tw2/commands/key_locks.hpp"

namespace tw2::commands {

KeyLockTable::Guard::Guard(Guard&& other) noexcept : table_(other.table_), key_(std::move(other.key_)) {
  other.table_ = nullptr;
}

KeyLockTable::Guard::~Guard() {
  if (table_) table_->release(key_);
}

KeyLockTable::Guard KeyLockTable::lock_key(const CommitFilesKey& key) {
  std::unique_lock lock(mutex_);
  auto& entry = entries_[key];
  // Counted before the wait, so release keeps the entry and its ticket numbers while anyone waits.
  ++entry.users;
  std::uint64_t ticket = entry.next_ticket++;
  // Tickets keep the waiters in arrival order.
  turn_.wait(lock, [&] { return entries_[key].serving == ticket; });
  return Guard(this, key);
}

void KeyLockTable::release(const CommitFilesKey& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  ++it->second.serving;
  if (--it->second.users == 0) entries_.erase(it);
  // Waiters of all keys share this condition; waking just one might miss the next ticket's holder.
  turn_.notify_all();
}

std::size_t KeyLockTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tw2::commands
