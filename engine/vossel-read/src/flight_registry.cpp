/*
 * Merges concurrent fetches of one fragment: the first reader to register a key leads, and later
 * ones get a channel to wait on. The leader completes or abandons its flight, which removes the
 * entry before the channel is closed. So a reader either joins while the entry stands and hears of
 * the end, or becomes the next leader.
 */
#include "flight_registry.hpp"

#include <cstring>

namespace vossel::read::detail {

std::size_t FlightKeyHash::operator()(const FlightKey& key) const noexcept {
  // The hash is already uniform; mix in the few other fields.
  std::uint64_t h = 0;
  // Takes bytes 8 to 15, since byte 0 has already picked the shard and so varies less within one
  // map.
  std::memcpy(&h, key.hash.data() + 8, sizeof h);
  std::uint64_t p = 0;
  std::memcpy(&p, key.partition.data(), sizeof p);
  h ^= p * 0x9e3779b97f4a7c15ULL;
  h ^= (static_cast<std::uint64_t>(key.partition_present) << 1) | (static_cast<std::uint64_t>(key.skip_hash_check) << 2) |
       (static_cast<std::uint64_t>(key.no_cache) << 3);
  return static_cast<std::size_t>(h);
}

FlightRegistry& FlightRegistry::process() {
  static FlightRegistry registry;
  return registry;
}

Registration FlightRegistry::register_flight(const FlightKey& key, const void* store_identity,
                                             storage::Partition partition, storage::Address address, CacheMode mode) {
  Shard& shard = shard_of(key);
  std::lock_guard lk(shard.lock);
  auto [it, inserted] = shard.entries.try_emplace(key);
  FlightEntry& entry = it->second;
  if (inserted) {
    entry.store_identity = store_identity;
    entry.partition = partition;
    entry.address = address;
    entry.mode = mode;
    entry.mode_taken = false;
    Registration led;
    led.leader = true;
    return led;
  }
  if (!entry.channel) entry.channel = std::make_shared<FlightChannel>();
  // Counted under the shard lock, so whoever removes the entry later sees this receiver and
  // publishes a value for it.
  entry.channel->receivers.fetch_add(1);

  Registration joined;
  joined.channel = entry.channel;
  joined.same_request = entry.partition == partition && entry.address == address;
  const bool same_store = entry.store_identity == store_identity;
  const auto own = static_cast<std::uint8_t>(mode);
  const auto held = static_cast<std::uint8_t>(entry.mode);
  if (mode == CacheMode::None) {
    joined.caching_handled = true;
  } else if (joined.same_request && same_store && entry.mode_taken) {
    // The leader has already fixed its mode. If it took Cache (1), a reader wanting OnlyMarked (0)
    // is covered, while one wanting Overwrite (2) must cache for itself.
    joined.caching_handled = entry.mode != CacheMode::None && held >= own;
  } else if (joined.same_request && same_store) {
    // None is 255, the largest number but the weakest wish, so it is tested apart from the
    // comparison. An entry at OnlyMarked joined by a Cache reader is raised from 0 to 1.
    if (entry.mode == CacheMode::None || held < own) entry.mode = mode;
    joined.caching_handled = true;
  } else {
    // The leader writes to its own store under its own partition and address, which does not serve
    // this reader.
    joined.caching_handled = false;
  }
  return joined;
}

CacheMode FlightRegistry::take_flight_cache_mode(const FlightKey& key) {
  Shard& shard = shard_of(key);
  std::lock_guard lk(shard.lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return CacheMode::None;
  it->second.mode_taken = true;
  return it->second.mode;
}

std::shared_ptr<FlightChannel> FlightRegistry::remove_entry(const FlightKey& key) {
  Shard& shard = shard_of(key);
  std::lock_guard lk(shard.lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return nullptr;
  auto channel = std::move(it->second.channel);
  shard.entries.erase(it);
  return channel;
}

void FlightRegistry::complete_flight(const FlightKey& key, const FlightOutcome& outcome) {
  auto channel = remove_entry(key);
  if (!channel) return;
  {
    std::lock_guard lk(channel->lock);
    // Without receivers the copy of the outcome is spared.
    if (channel->receivers.load() > 0) channel->value.emplace(outcome);
    channel->closed = true;
    ++channel->version;
  }
  channel->published.notify_waiters();
}

void FlightRegistry::abandon_flight(const FlightKey& key) {
  auto channel = remove_entry(key);
  if (!channel) return;
  {
    std::lock_guard lk(channel->lock);
    channel->closed = true;
    ++channel->version;
  }
  channel->published.notify_waiters();
}

bool FlightRegistry::contains(const FlightKey& key) {
  Shard& shard = shard_of(key);
  std::lock_guard lk(shard.lock);
  return shard.entries.contains(key);
}

}  // namespace vossel::read::detail
