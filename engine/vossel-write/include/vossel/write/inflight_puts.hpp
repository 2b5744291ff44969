#pragma once
// The process-wide table of fragment puts in flight, and the write generation
// counters. A put of (store, partition, address) that inserts the key leads;
// later puts of the same key follow: they wait for the leader and then look at
// the store again. Readers of a fragment use the same entries and counters to
// learn that a write they might have missed has finished.
//
// Thread-safe. Lock: each of the table's shards has its own mutex over its
// map; it is never held while waiters are woken or while anything is awaited.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "vossel/storage/store_records.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::write {

// One put in flight. `done` is set, and every waiter woken, when the leader
// releases its key.
struct InflightEntry {
  std::atomic<bool> done{false};
  storage::WakeAllNotification released;
};

// Waits until the leader of `entry` has released its key. False when a
// cancellation signal ended the wait first.
asio::awaitable<bool> wait_inflight_release(InflightEntry& entry);

// The leader's hold on a key. Releasing (destruction or `release`) bumps the
// write generation of the address's hash, removes the key from the table and
// then wakes the waiters. Move-only; idempotent release.
class InflightLease {
 public:
  InflightLease() = default;
  InflightLease(InflightLease&& other) noexcept;
  InflightLease& operator=(InflightLease&& other) noexcept;
  InflightLease(const InflightLease&) = delete;
  InflightLease& operator=(const InflightLease&) = delete;
  ~InflightLease() { release(); }

  void release();
  bool held() const { return entry_ != nullptr; }

 private:
  friend struct InflightAccess;
  const void* store_ = nullptr;
  storage::Partition partition_{};
  storage::Address address_{};
  std::shared_ptr<InflightEntry> entry_;
};

// What inserting a key gives: the lease of a new leader, or the entry of the
// put that already leads.
using InflightInsert = std::variant<InflightLease, std::shared_ptr<InflightEntry>>;

// Inserts (store, partition, address). `store` identifies the store instance
// and is only compared, never used.
InflightInsert insert_inflight_put(const void* store, const storage::Partition& partition,
                                   const storage::Address& address);

// The entry of a put in flight for the key, or null.
std::shared_ptr<InflightEntry> find_inflight_put(const void* store, const storage::Partition& partition,
                                                 const storage::Address& address);

// The write generation of `hash`'s counter: one of 1024, chosen by
// (hash[1] & 3, hash[0]). It grows whenever a registered put of a hash of the
// same counter finishes, before its key leaves the table.
std::uint64_t write_generation(const storage::Hash32& hash);

}  // namespace vossel::write
