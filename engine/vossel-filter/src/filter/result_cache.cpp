/*
 * Keeps filter results by key, spread over shards that are picked from the key's hash and each
 * guarded by a reader-writer lock. Within a shard, buckets are keyed by the full hash and entries
 * also hold the key text, so keys with equal hashes keep separate results. check_generation
 * empties the shards when the number passed in differs from the stored one.
 */
#include "vossel/filter/result_cache.hpp"

#include <mutex>
#include <xxhash.h>

namespace vossel::filter {
namespace {

std::uint64_t xxh3(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

}  // namespace

FilterResultCache::FilterResultCache() : FilterResultCache(&xxh3) {}

FilterResultCache::FilterResultCache(HashFn hash) : hash_(hash) {}

void FilterResultCache::check_generation(std::uint64_t generation) {
  if (generation_.load(std::memory_order_acquire) == generation) return;
  // Emptied before the new counts are published: a lookup that already sees
  // them skips the clear, and must not find a shard still holding results of
  // the old rules.
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    shard.buckets.clear();
  }
  generation_.store(generation, std::memory_order_release);
}

std::optional<CachedFilterResult> FilterResultCache::find(std::string_view key) const {
  const std::uint64_t h = hash_(key);
  const Shard& shard = shard_for(h);
  std::shared_lock lock(shard.lock);
  const auto it = shard.buckets.find(h);
  if (it == shard.buckets.end()) return std::nullopt;
  for (const Entry& e : it->second) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

void FilterResultCache::store(std::string_view key, const CachedFilterResult& value) {
  const std::uint64_t h = hash_(key);
  Shard& shard = shard_for(h);
  std::unique_lock lock(shard.lock);
  std::vector<Entry>& bucket = shard.buckets[h];
  for (Entry& e : bucket) {
    if (e.key == key) {
      // A second store for a key overwrites, so a bucket holds one entry per key and size() counts
      // distinct keys.
      e.value = value;
      return;
    }
  }
  bucket.push_back({std::string(key), value});
}

std::size_t FilterResultCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    // Shards are locked one after another, so the sum is no snapshot while other threads store.
    std::shared_lock lock(shard.lock);
    for (const auto& [h, bucket] : shard.buckets) n += bucket.size();
  }
  return n;
}

}  // namespace vossel::filter
