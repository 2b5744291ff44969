#pragma once
// Per-key locks: work with an equal key runs one at a time, in the order the
// callers began to wait; different keys never wait for each other. The
// table holds an entry only while a guard or a waiter of its key exists.
//
// Locking: the table's mutex guards the map and is never held while a
// caller waits for a key; each key's own mutex and queue are guarded by it.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace tw2::commands {

// The key of the shared commit-file computation: a number, a text, a list.
using CommitFilesKey = std::tuple<std::uint64_t, std::string, std::vector<std::string>>;

class KeyLockTable {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();  // releases the key; the next waiter runs

   private:
    friend class KeyLockTable;
    Guard(KeyLockTable* table, CommitFilesKey key) : table_(table), key_(std::move(key)) {}
    KeyLockTable* table_;
    CommitFilesKey key_;
  };

  // Blocks until the key is free, then holds it.
  Guard lock_key(const CommitFilesKey& key);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t next_ticket = 0, serving = 0;
    std::size_t users = 0;  // the holder and the waiters
  };
  void release(const CommitFilesKey& key);
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::map<CommitFilesKey, Entry> entries_;
};

}  // namespace tw2::commands
