#pragma once
// Size eviction, the first phase of a group's compaction: where a group holds
// more bytes than its target, the local copies of its least recently used
// evictable payloads are unlinked (the entries stay, without a location), so
// that the packfile compaction that follows can reclaim their bytes.
//
// Only an entry with the evictable flag (bit 18) is ever unlinked, whatever
// the store's eviction restriction says: an entry without it may hold the only
// copy of a payload the server has not received yet. A copy shared with such
// an entry is not evictable at all.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "vossel/index/group.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// One stored copy of a payload in one bucket: the entries of one hash that
// share (pack_file, pack_offset).
struct EvictionCandidate {
  storage::Hash32 hash{};
  std::uint32_t pack_file = 0;
  std::uint32_t pack_offset = 0;
  std::uint64_t last_access = 0;  // the latest of the sharing entries
  std::uint32_t size = 0;         // size_payload of the first sharing entry
  bool evictable = false;         // every sharing entry may be evicted
};

// Whether one entry may lose its local copy.
inline bool entry_evictable(const storage::ImmutableData& data) {
  return (data.flags & storage::kFlagEvictable) != 0 && (data.flags & storage::kFlagObliterated) == 0;
}

// The candidates of a bucket, in bucket order. Entries without a packfile
// are none. The caller holds the bucket's lock.
std::vector<EvictionCandidate> bucket_eviction_candidates(const index::Bucket& bucket);

// (size, last access) of one evictable copy.
struct AgedCopy {
  std::uint32_t size = 0;
  std::uint64_t last_access = 0;
};

// The last access at or before which copies are evicted so that the bucket's
// `stored` bytes fall below `target`: walking the copies oldest first, the
// last access of the first one after which stored − evicted < target; the
// largest u64 when even evicting all of them does not get there.
std::uint64_t eviction_cutoff(std::vector<AgedCopy> copies, std::uint64_t stored, std::uint64_t target);

struct SizeEvictionResult {
  std::uint64_t payloads = 0;
  std::uint64_t bytes = 0;
};

// Evicts group `g` down to `group_target` bytes (per bucket: the target over
// the bucket count). Changed buckets are marked dirty and, for a store on
// disk, written in background tasks that have all ended when this returns
// (`write_buckets` is their sync flag). Stops early, keeping what it changed,
// when compaction is held off or the group fans out. Reports no error.
asio::awaitable<SizeEvictionResult> evict_group_by_size(LocalStoreRef store, std::uint8_t g,
                                                        std::uint64_t group_target, bool write_buckets);

}  // namespace vossel::store
