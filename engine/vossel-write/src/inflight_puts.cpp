/*
 * Keeps a process-wide table of fragment puts under way, so that a second put of the same key
 * meets the first instead of starting unaware of it. Inserting a key gives the first caller a
 * lease and later callers the shared entry to wait on. Releasing the lease advances a generation
 * counter, removes the key, marks the entry done and wakes the waiters, in that order. The table
 * is split into shards with a mutex each, while the generation counters are atomics read without a
 * lock.
 */
#include "vossel/write/inflight_puts.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

namespace {

struct Key {
  const void* store = nullptr;
  storage::Partition partition{};
  storage::Address address{};
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const {
    std::uint64_t h = 0;
    std::memcpy(&h, key.address.hash.data(), sizeof h);  // already uniformly spread
    std::uint64_t t = 0;
    std::memcpy(&t, key.address.tail.data(), sizeof t);
    std::uint64_t p = 0;
    std::memcpy(&p, key.partition.data(), sizeof p);
    // The multipliers differ so that equal tail and partition words do not cancel each other out
    // under xor.
    return static_cast<std::size_t>(h ^ (t * 0x9E3779B97F4A7C15ull) ^ (p * 0xC2B2AE3D27D4EB4Full) ^
                                    reinterpret_cast<std::uintptr_t>(key.store));
  }
};

constexpr std::size_t kShards = 64;

struct Shard {
  std::mutex lock;
  std::unordered_map<Key, std::shared_ptr<InflightEntry>, KeyHash> entries;
};

std::array<Shard, kShards>& shards() {
  static std::array<Shard, kShards> table;
  return table;
}

// The shard depends on the hash alone: a third byte of 200 gives shard 8, whatever the store or
// partition.
Shard& shard_of(const Key& key) { return shards()[key.address.hash[2] % kShards]; }

std::array<std::atomic<std::uint64_t>, 1024>& generations() {
  static std::array<std::atomic<std::uint64_t>, 1024> counters{};
  return counters;
}

// Ten bits of the hash pick one of the 1024 counters: bytes 0x2A, 0x07 give (3 << 8) | 42 = 810.
// Different hashes can share a counter, so a changed generation may stem from another fragment.
std::size_t generation_index(const storage::Hash32& hash) {
  return (static_cast<std::size_t>(hash[1] & 3) << 8) | hash[0];
}

}  // namespace

struct InflightAccess {
  static InflightLease make(const Key& key, std::shared_ptr<InflightEntry> entry) {
    InflightLease lease;
    lease.store_ = key.store;
    lease.partition_ = key.partition;
    lease.address_ = key.address;
    lease.entry_ = std::move(entry);
    return lease;
  }
};

asio::awaitable<bool> wait_inflight_release(InflightEntry& entry) {
  for (;;) {
    // Registering before testing done closes the gap in which a release could notify between the
    // test and the wait and be missed.
    auto registration = entry.released.register_waiter();
    if (entry.done.load(std::memory_order_acquire)) co_return true;
    if (!co_await entry.released.wait(registration)) co_return false;
  }
}

InflightLease::InflightLease(InflightLease&& other) noexcept
    : store_(other.store_),
      partition_(other.partition_),
      address_(other.address_),
      entry_(std::exchange(other.entry_, nullptr)) {}

InflightLease& InflightLease::operator=(InflightLease&& other) noexcept {
  if (this != &other) {
    // The lease held so far must end first, or its key would stay in the table and its waiters
    // would not be woken.
    release();
    store_ = other.store_;
    partition_ = other.partition_;
    address_ = other.address_;
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

void InflightLease::release() {
  // Moving from a lease or releasing it leaves entry_ null, so a repeated release does nothing.
  if (!entry_) return;
  auto entry = std::exchange(entry_, nullptr);
  // The generation moves before the key leaves, so a reader that finds no
  // entry afterwards also sees the new generation.
  generations()[generation_index(address_.hash)].fetch_add(1, std::memory_order_acq_rel);
  const Key key{store_, partition_, address_};
  Shard& shard = shard_of(key);
  {
    std::lock_guard lk(shard.lock);
    auto it = shard.entries.find(key);
    // Comparing the entry keeps this release from erasing another put's entry under the same key.
    if (it != shard.entries.end() && it->second == entry) shard.entries.erase(it);
  }
  // done is set before the notification because woken waiters test it again. The key is already
  // gone by then, so a waiter that goes on can insert it anew.
  entry->done.store(true, std::memory_order_release);
  entry->released.notify_waiters();
}

InflightInsert insert_inflight_put(const void* store, const storage::Partition& partition,
                                   const storage::Address& address) {
  const Key key{store, partition, address};
  Shard& shard = shard_of(key);
  std::lock_guard lk(shard.lock);
  // The null placeholder spares an allocation when the key exists; the shard lock stays held while
  // it is filled in.
  auto [it, inserted] = shard.entries.try_emplace(key, nullptr);
  if (!inserted) return it->second;
  it->second = std::make_shared<InflightEntry>();
  return InflightAccess::make(key, it->second);
}

std::shared_ptr<InflightEntry> find_inflight_put(const void* store, const storage::Partition& partition,
                                                 const storage::Address& address) {
  const Key key{store, partition, address};
  Shard& shard = shard_of(key);
  std::lock_guard lk(shard.lock);
  auto it = shard.entries.find(key);
  return it == shard.entries.end() ? nullptr : it->second;
}

std::uint64_t write_generation(const storage::Hash32& hash) {
  return generations()[generation_index(hash)].load(std::memory_order_acquire);
}

}  // namespace vossel::write
