#pragma once
// ImmutableStorage: the interface through which the engine uses a
// content-addressed store. Its only implementation is LocalImmutableStore.
// The operations keep the order of the store's slot table; the numbers in
// the comments are those slots (1, 5 and 22 answered constants nobody reads
// and are left out).
// Futures complete with a StoreError on failure. Implementations are shared
// between tasks; every operation is safe to call concurrently.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "vossel/storage/store_records.hpp"
#include "vossel/store/maintenance_progress.hpp"
#include "vossel/store_lock/store_lock.hpp"

namespace vossel::store {

template <class T>
using StoreFuture = asio::awaitable<std::expected<T, storage::StoreError>>;

using TypeIdentity = std::array<std::uint8_t, 16>;

// What checking the payloads stored for one address found.
enum class VerifyOutcome : std::uint8_t {
  Verified = 0,   // every payload found verified
  Healed = 1,     // unserviceable associations were found and dropped
  NotHealed = 2,  // found and left in place
};

// A stored fragment as read back: its header and payload bytes.
struct StoredFragment {
  storage::Fragment header;
  std::vector<std::uint8_t> payload;
};

// A payload read into caller memory: its header and the bytes written.
struct ReadIntoResult {
  storage::Fragment header;
  std::size_t bytes_read = 0;
  std::optional<std::vector<std::uint8_t>> payload;  // set when the payload needs decoding
};

// One answer of resolve_addresses; all zero / false for an absent address.
struct ResolvedAddress {
  storage::MatchLevel level = storage::MatchLevel::MatchNone;
  storage::ImmutableData data;      // the best-matching entry's data
  storage::Partition partition{};   // the best-matching entry's partition
  storage::Id16 tail{};             // and its address tail
  bool payload_present = false;
  bool evictable = false;
};

struct MetadataResult {
  storage::MatchLevel level = storage::MatchLevel::MatchNone;
  storage::Fragment header;
};

struct ObliterateOptions {
  bool subfragments = true;
};

class ImmutableStorage {
 public:
  virtual ~ImmutableStorage() = default;

  // 0: the implementation's fixed type identity.
  virtual TypeIdentity type_identity() const = 0;
  // Which store this is, for messages ("the local store at /repo/.vossel/...").
  // Not one of the slots.
  virtual std::string describe() const { return "the local store"; }
  // 2: a claim counted as a holder (reloading first when another process
  // changed the store); none when the store has no lock.
  virtual StoreFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() = 0;
  // 3: at once, a claim joined to the lock this process holds, else none.
  virtual std::optional<store_lock::StoreLockGuard> join_held_lock() = 0;
  // 4: another reference to the store's lock handle, or none.
  virtual store_lock::StoreLockHandleRef store_lock() const = 0;
  // 6: a claim after reloading a changed store; none without a lock.
  virtual StoreFuture<std::optional<store_lock::StoreLockGuard>> lock_and_reload() = 0;
  // 7: whether lookups need a full match.
  virtual bool full_match_required() const = 0;
  // 8: the level a lookup needs to count as a hit.
  virtual storage::MatchLevel hit_level() const = 0;
  // 9: MatchPartition with full_match_required, else MatchHash.
  virtual storage::MatchLevel partition_level() const = 0;
  // 10: the served header and the payload exactly as stored (still compressed
  // or a fragment list). AddressNotFound when absent, a tombstone or matched
  // below hit_level(); PayloadNotFound when only the header is known here.
  // The bytes are not checked against the address here: every reader checks
  // the content it takes (vossel-read's load_fragment, the caller-buffer and
  // file reads, the state records' reads), a compressed payload after its
  // one decompression.
  virtual StoreFuture<StoredFragment> get_fragment(storage::Partition partition, storage::Address address) = 0;
  // 11: `buffer` must stay alive until the future completes. A plain payload
  // is copied into it (payload empty, bytes_read its length); any other is
  // returned in `payload` with the buffer untouched. Not checked, as in
  // slot 10.
  virtual StoreFuture<ReadIntoResult> read_payload_into(storage::Partition partition, storage::Address address,
                                                        std::span<std::uint8_t> buffer) = 0;
  // 12: true when every bucket became readable within the timeout.
  virtual asio::awaitable<bool> wait_buckets_idle(std::uint64_t seconds, std::uint32_t nanoseconds) = 0;
  // 13: one answer per address, in order; a failed lookup fails the call.
  virtual StoreFuture<std::vector<ResolvedAddress>> resolve_addresses(storage::Partition partition,
                                                                      std::vector<storage::Address> addresses) = 0;
  // 14: MatchNone for an absent address or a tombstone; reads no payload.
  virtual StoreFuture<MetadataResult> read_metadata(storage::Partition partition, storage::Address address) = 0;
  // 15: checks the header, then stores the payload (or reuses the bytes of a
  // same-hash entry) and enters it into the index; the bucket is written by
  // a delayed background commit or flush_store. Without payload the entry is
  // known without local bytes. `force` rewrites the payload.
  virtual StoreFuture<void> put_fragment(storage::Partition partition, storage::Address address,
                                         storage::Fragment header, std::optional<std::vector<std::uint8_t>> payload,
                                         bool force) = 0;
  // 16
  virtual StoreFuture<void> obliterate(storage::Partition partition, storage::Address address,
                                       ObliterateOptions options) = 0;
  // 17: drops the oldest evictable entries of every bucket above its share
  // of `capacity` entries; `commit_now` writes the changed buckets at once.
  // Gives the number of entries evicted. Never fails: problems are logged
  // and end the pass early with the count reached. `progress` may be null.
  virtual StoreFuture<std::uint64_t> evict_oldest(std::uint64_t capacity, bool commit_now,
                                         std::shared_ptr<EvictionProgress> progress) = 0;
  // 18: one compaction step; the group where the next step starts, none
  // when the pass is over. `progress` may be null.
  virtual StoreFuture<std::optional<std::uint64_t>> compact_packfiles(std::uint64_t threshold, std::optional<std::uint64_t> resume_point,
                                                                 bool write_buckets,
                                                                 std::shared_ptr<CompactionProgress> progress) = 0;
  // 19
  virtual StoreFuture<std::optional<std::uint64_t>> load_compaction_resume_point() = 0;
  // 20: loads every group's packstore and buckets once; the first failure
  // is returned after everything loadable was loaded.
  virtual StoreFuture<void> load_index() = 0;
  // 21
  virtual StoreFuture<void> quiesce_compaction(bool keep_held) = 0;
  // 23: commits every changed group; returns the first failure. The two
  // write options are handed unchanged to the group commits: `durable` syncs
  // the packfiles before the buckets that point into them and each bucket
  // file; `in_place` writes a bucket file under its own name instead of
  // through ".tmp" and a rename (a group's first level is never written in
  // place).
  virtual StoreFuture<void> flush_store(std::uint8_t durable, std::uint8_t in_place) = 0;
  // 24: entries of the buckets in memory; none when the store cannot be claimed.
  virtual asio::awaitable<std::optional<std::uint64_t>> count_entries() = 0;
  // 25: checks every stored payload against its hash; with `heal` drops the
  // entries whose payload failed. Without `heal`, payloads that failed make
  // it fail, naming their hashes, so callers see the damage.
  virtual StoreFuture<void> verify_and_heal(bool heal) = 0;
  // 26: checks the payloads stored for the address (a zero tail: every
  // tail of that hash and partition) and drops the associations that cannot
  // be served; never answers NotHealed.
  virtual StoreFuture<VerifyOutcome> verify_fragment(storage::Partition partition, storage::Address address) = 0;
  // 27: completes at once with success.
  virtual StoreFuture<void> notify(storage::Partition partition, storage::Address address) = 0;
  // 28: makes the source fragment known under (target partition, hash,
  // target tail) with the same bytes; a tombstone is never a source.
  virtual StoreFuture<void> copy_entry(storage::Partition source_partition, storage::Address source,
                                       storage::Partition target_partition, storage::Id16 target_tail,
                                       bool evictable) = 0;

  // Not in the table: makes the store ready for its next flush's writes now
  // (where another process must learn of them, it is told so here), so that
  // a caller about to write can have that done beside its reads instead of
  // in its flush. Changes no entry; a store without such a step does nothing.
  virtual StoreFuture<void> prepare_for_changes() { co_return std::expected<void, storage::StoreError>(); }

  // Whether put_fragment may fail with SlowDown, after which its caller
  // repeats the put with the same bytes: such a caller keeps a copy of the
  // payload for the repeat; a store that never throttles takes the
  // caller's own buffer.
  virtual bool puts_may_slow_down() const { return true; }
};

}  // namespace vossel::store
