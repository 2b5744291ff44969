#pragma once
// The process-wide registry of peer fetches in flight: the first reader of a
// fragment fetches it (the leader), later readers with the same key join and
// wait for the leader's published result.
//
// Locks: each shard's `lock` guards its map and every entry in it (held for
// one lookup at a time, never across an await); a channel's `lock` guards its
// value, version and closed flag. Lock order: shard, then channel.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vossel/read/fragment_checks.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::read::detail {

using FlightOutcome = std::expected<FetchedFragment, StorageError>;

struct FlightKey {
  bool partition_present = false;
  storage::Partition partition{};  // zeros unless present
  bool skip_hash_check = false;
  bool no_cache = false;
  storage::Hash32 hash{};

  bool operator==(const FlightKey&) const = default;
};

struct FlightKeyHash {
  std::size_t operator()(const FlightKey& key) const noexcept;
};

// The leader's result, published once.
struct FlightChannel {
  std::mutex lock;
  std::optional<FlightOutcome> value;
  std::uint64_t version = 0;
  bool closed = false;  // the leader left; no value will follow unless set
  std::atomic<std::size_t> receivers{0};
  storage::WakeAllNotification published;
};

struct FlightEntry {
  std::shared_ptr<FlightChannel> channel;
  const void* store_identity = nullptr;
  storage::Partition partition{};
  storage::Address address;
  CacheMode mode = CacheMode::None;
  bool mode_taken = false;
};

// What registration made of a reader.
struct Registration {
  bool leader = false;
  // Joiner only:
  std::shared_ptr<FlightChannel> channel;
  bool same_request = false;
  bool caching_handled = false;
};

class FlightRegistry {
 public:
  static FlightRegistry& process();

  Registration register_flight(const FlightKey& key, const void* store_identity, storage::Partition partition,
                               storage::Address address, CacheMode mode);
  // The entry's cache mode, marking it taken; None when the entry is gone.
  CacheMode take_flight_cache_mode(const FlightKey& key);
  // Removes the entry and publishes `outcome` to its receivers.
  void complete_flight(const FlightKey& key, const FlightOutcome& outcome);
  // Removes the entry and closes its channel without a value, so joiners
  // start again (a leader that left without a result).
  void abandon_flight(const FlightKey& key);

  bool contains(const FlightKey& key);

 private:
  static constexpr std::size_t kShards = 32;
  struct Shard {
    std::mutex lock;
    std::unordered_map<FlightKey, FlightEntry, FlightKeyHash> entries;
  };
  Shard& shard_of(const FlightKey& key) { return shards_[key.hash[0] % kShards]; }
  std::shared_ptr<FlightChannel> remove_entry(const FlightKey& key);

  Shard shards_[kShards];
};

// Counters of peer fetches, process-wide (sequentially consistent updates).
inline std::atomic<std::uint64_t> g_peer_fetches_in_progress{0};
inline std::atomic<std::uint64_t> g_bytes_fetched_from_peer{0};

}  // namespace vossel::read::detail
