// copy_entry: makes a stored fragment known under another partition and tail,
// pointing at the same bytes; no payload is read or written.

#include <algorithm>

#include "vossel/index/bucket_io.hpp"
#include "vossel/store/find_entry.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/store/store_put.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

// Tests the single bit, so an entry with further flags set beside it is still not live.
bool live(const storage::ImmutableData& d) { return (d.flags & storage::kFlagObliterated) == 0; }

// The source entry: an exact live match for a tail, else the best live entry
// of the partition (one with local bytes first).
std::optional<storage::ImmutableStoreEntry> find_source(const index::Bucket& bucket, const storage::Partition& partition,
                                                        const storage::Address& source) {
  // A tail of zero bytes only means that the caller accepts any tail.
  const bool any_tail = std::all_of(source.tail.begin(), source.tail.end(), [](std::uint8_t b) { return b == 0; });
  if (!any_tail) {
    const auto m = index::find_in_bucket(bucket, source, partition, storage::MatchLevel::MatchFull);
    if (m.level != storage::MatchLevel::MatchFull) return std::nullopt;
    auto e = index::entry_at(bucket, m.position);
    if (!live(e.data)) return std::nullopt;
    return e;
  }
  // The search may land anywhere in the run of entries with this hash and partition, so the walk
  // goes back to the run's start before scanning forward. With a run at 4 to 7 and a hit at 6, it
  // starts at 4; if 4 is obliterated, 5 is live with pack_file 0 and 6 is live with pack_file 3,
  // the result is 6. Without local bytes in 6 or 7, it would be 5.
  const auto m = index::find_in_bucket(bucket, source, partition, storage::MatchLevel::MatchPartition);
  if (m.level < storage::MatchLevel::MatchPartition) return std::nullopt;
  const auto count = bucket.table.order.length();
  auto same_key = [&](std::uint64_t p) {
    const auto e = index::entry_at(bucket, p);
    return e.address.hash == source.hash && e.partition == partition;
  };
  std::uint64_t first = m.position;
  while (first > 0 && same_key(first - 1)) --first;
  std::optional<storage::ImmutableStoreEntry> fallback;
  for (std::uint64_t p = first; p < count && same_key(p); ++p) {
    auto e = index::entry_at(bucket, p);
    if (!live(e.data)) continue;
    if (e.data.pack_file != 0) return e;
    if (!fallback) fallback = e;
  }
  return fallback;
}

}  // namespace

// Source and target share the hash and therefore the bucket, so one write lock covers finding the
// source and changing the target. The shared claim is taken before that lock and held until the
// return.
StoreFuture<void> LocalImmutableStore::copy_entry(storage::Partition source_partition, storage::Address source,
                                                  storage::Partition target_partition, storage::Id16 target_tail,
                                                  bool evictable) {
  auto self = shared_from_this();
  auto claim = co_await claim_store(self, ClaimMode::Shared);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto held = co_await lock_bucket_for_write(self, source.hash);
  if (!held)
    co_return std::unexpected(std::move(held.error())
                                  .context("Failed to deserialize storage bucket for copy " +
                                           storage::hex_text(source.hash)));
  auto& bucket = held->slot->bucket;
  const auto src = find_source(bucket, source_partition, source);
  // An obliterated source is reported as not found, just like a missing one.
  if (!src) {
    error_set::ContentAddress a;
    a.hash = source.hash;
    a.second = source.tail;
    co_return std::unexpected(storage::StoreError::make(error_set::AddressNotFound{a}));
  }
  // Refers to the copy held in `src`, not to the bucket, so it stays valid when the insertion
  // below shifts entries.
  const auto& s = src->data;
  const std::uint32_t present = s.pack_file != 0 ? storage::kFlagPresent : 0;
  const std::uint32_t evict = evictable ? storage::kFlagEvictable : 0;
  const storage::Address target{source.hash, target_tail};
  const auto t = index::find_in_bucket(bucket, target, target_partition, storage::MatchLevel::MatchFull);
  const std::uint8_t g = index::group_of(source.hash);
  storage::ImmutableData data;
  if (t.level != storage::MatchLevel::MatchFull) {
    // A new entry starts as a full copy of the source's data; then its flags are rebuilt and its
    // access time is set to now.
    data = s;
    data.flags = present | (s.flags & 0x2303ff) | evict;
    data.last_access = unix_seconds_now();
    // The failed search also gave the place that keeps the index order, still right because the
    // lock has been held since.
    index::insert_into_bucket(bucket, t.insert_at, storage::ImmutableStoreEntry{target, target_partition, data});
  } else {
    const auto own = index::entry_at(bucket, t.position).data;
    // An existing target keeps its own values for the fields not assigned here.
    data = own;
    data.size_payload = s.size_payload;
    data.size_content = s.size_content;
    data.pack_offset = s.pack_offset;
    data.pack_file = s.pack_file;
    // The two masks share no bits: the first selects what the source decides, the second what the
    // target keeps. Source flags 0x201 and own flags 0x80004 give 0x80201, plus the present and
    // evictable flags; the target's 0x4 is dropped.
    data.flags = (s.flags & 0x2303ff) | (own.flags & 0xc0000) | present | evict;
    // Compared before the access time is set, which would otherwise make a repeated copy look like
    // a change. An identical entry causes no mark and no commit, and its access time stays as it
    // was.
    if (data == own) co_return std::expected<void, storage::StoreError>();
    data.last_access = unix_seconds_now();
    index::set_entry_data(bucket, t.position, data);
  }
  // Marked while the bucket is still locked and before the commit is scheduled, so that the commit
  // finds the change.
  held->group->set_mark(held->number, index::Mark::Dirty);
  schedule_group_commit(self, g, data.flags);
  co_return std::expected<void, storage::StoreError>();
}

}  // namespace vossel::store
