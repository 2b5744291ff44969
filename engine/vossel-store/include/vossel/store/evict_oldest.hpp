#pragma once
// Eviction of the oldest entries: keeps the number of index entries near a
// capacity. Every bucket holding more than its even share of p % of the
// capacity drops its least recently accessed evictable entries until it is
// back at that share. Only index entries go; their payload bytes stay in the
// packfiles until compaction reclaims them.
//
// Evictable means flag bit 18 set and not a tombstone, whatever the store's
// eviction restriction says: an entry without bit 18 holds a payload the
// server has not received yet (the only copy), and dropping a tombstone would
// bring an obliterated address back.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/store/compact_size_eviction.hpp"  // entry_evictable
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/store/maintenance_progress.hpp"

namespace vossel::store {

// Per-bucket threshold of a group with `buckets` buckets (0 counts as 1):
// (capacity x percentage) / (buckets x 25600), in unsigned arithmetic; 25600
// is 256 groups times 100 percent, so the whole store aims at `percentage` of
// `capacity` spread evenly over the groups and their buckets.
std::uint64_t eviction_bucket_threshold(std::uint64_t capacity, std::uint64_t percentage, std::uint64_t buckets);

// One pass over all groups. Never fails: a closed maintenance permit, a raised
// compaction hold, a store lock held elsewhere or a failed claim end the pass
// early (logged) with the count reached. Changed buckets are committed at
// once when `commit_now` (or when deferred commits are off), otherwise spread
// over the write-back delay. Returns the number of entries evicted.
asio::awaitable<std::uint64_t> evict_oldest_entries(LocalStoreRef store, std::uint64_t capacity, bool commit_now,
                                                    std::shared_ptr<EvictionProgress> progress);

}  // namespace vossel::store
