/*
 * Checks stored payloads against the content hash in their address and can drop the index entries
 * whose payload fails. The whole-store path walks the groups under one claim and both upkeep
 * permits, collects failures in a tally, and then either names them in an error or removes them
 * and flushes. The single-address path relies on a claim and the group's payload gate instead. In
 * both, entries are copied out under a bucket lock, payloads are read with that lock released, and
 * the lock is taken again to drop entries. Changed buckets are marked dirty so that a flush can
 * pick them up.
 */
#include "vossel/store/verify_store.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local_store_helpers.hpp"
#include "gate_guard.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/store/find_entry.hpp"
#include "vossel/store/group_packstores.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

using Done = std::expected<void, storage::StoreError>;

// Any bit under the mask counts, whatever the scheme. Such payloads must be decoded before
// hashing, because an address holds the hash of the content and not of the stored bytes.
bool is_compressed(const storage::ImmutableData& data) {
  return (data.flags & storage::kFragmentCompressionMask) != 0;
}

// Returns a view and not a copy, so the buffer must outlive the span.
std::span<const std::byte> as_bytes(const io::Bytes& bytes) {
  return {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()};
}

// Writes decimal values for the log: bytes 1, 2 and 255 give "[1, 2, 255]", an empty buffer gives
// "[]", and anything past 64 bytes is cut.
std::string first_bytes(const io::Bytes& bytes) {
  std::string out = "[";
  const std::size_t n = std::min<std::size_t>(64, bytes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Rebuilds the bucket without the entries `drop` selects, keeping the index
// order. Returns how many went. The caller holds the slot's write lock.
std::uint64_t drop_entries(index::Bucket& bucket, const std::function<bool(const storage::ImmutableStoreEntry&)>& drop) {
  auto& table = bucket.table;
  base::ImmutableBucketTable kept;
  std::uint64_t dropped = 0;
  const auto count = table.order.length();
  // Walks the index order and renumbers what stays. With order 2, 0, 1 and item 0 dropped, the new
  // items are old 2 then old 1, and the new order is simply 0, 1. Item numbers saved before a drop
  // are therefore invalid after it.
  for (std::uint64_t p = 0; p < count; ++p) {
    const auto& item = table.items.get(table.order.get(p));
    if (drop(index::entry_from_item(item))) {
      ++dropped;
      continue;
    }
    // The length is read before the push below, so it equals the number the item is about to get.
    kept.order.push(static_cast<base::ItemNumber>(kept.items.length()));
    kept.items.push(item);
  }
  // With nothing dropped the table stays untouched, and a caller can take a zero result to mean
  // that the bucket needs no write.
  if (dropped != 0) table = std::move(kept);
  return dropped;
}

// One whole-store check of an entry's payload; every failure is logged.
asio::awaitable<bool> payload_verifies(LocalStoreRef store, std::uint8_t g, std::uint32_t b,
                                       storage::ImmutableStoreEntry entry) {
  // Refers into the by-value parameter, which lives in the coroutine frame and so survives the
  // awaits below.
  const auto& d = entry.data;
  const std::string where = "group " + std::to_string(g) + " bucket " + std::to_string(b) + " payload size " +
                            std::to_string(d.size_payload) + " content size " + std::to_string(d.size_content) +
                            " packfile " + std::to_string(d.pack_file) + " offset " + std::to_string(d.pack_offset) +
                            " size " + std::to_string(d.size_payload);
  auto packstore = store->packstore(g);
  auto bytes = co_await pack::read_packfile_payload(std::move(packstore), d.pack_file, d.pack_offset, d.size_payload);
  // A failed or short read counts as an invalid payload here, so a healing scan drops the entry.
  // The single-address check differs: it returns a read error and keeps the entry.
  if (!bytes || (*bytes)->size() != d.size_payload) {
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Failed to load data for verification: packfile " + std::to_string(d.pack_file) + " offset " +
                   std::to_string(d.pack_offset) + " payload size " + std::to_string(d.size_payload));
    co_return false;
  }
  const auto& raw = **bytes;
  if (is_compressed(d)) {
    // Decoded whatever size_content says, so a wrong length is reported as such.
    auto decoded = storage::decompress_payload_any_length(d.header(), as_bytes(raw));
    if (!decoded) {
      VOSSEL_LOG(base::kLogError, kStoreLogTarget,
                 "Failed decompress payload data: " + where + ": " + decoded.error().display());
      VOSSEL_LOG(base::kLogError, kStoreLogTarget, "First 64 bytes " + first_bytes(raw));
      co_return false;
    }
    // Compared before the hash so that a wrong length gets its own message. This check makes the
    // scan stricter than the single-address one, which goes by the hash alone.
    if (decoded->size() != d.size_content) {
      VOSSEL_LOG(base::kLogError, kStoreLogTarget,
                 "Decompressed data failed data size validation: " + where + " decompressed size " +
                     std::to_string(decoded->size()));
      co_return false;
    }
    if (storage::content_hash(*decoded) != entry.address.hash) {
      VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Decompressed data failed hash validation: " + where);
      co_return false;
    }
    co_return true;
  }
  if (storage::content_hash(as_bytes(raw)) != entry.address.hash) {
    VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Raw data failed hash validation: " + where);
    VOSSEL_LOG(base::kLogError, kStoreLogTarget, "First 64 bytes " + first_bytes(raw));
    co_return false;
  }
  co_return true;
}

// A copy of what identifies a failing entry, kept after the bucket lock is gone. It holds the
// bucket but no item number, since an earlier drop may have renumbered the items.
struct InvalidRecord {
  storage::Hash32 hash{};
  storage::ImmutableData data;
  std::uint32_t bucket = 0;
};

// Ranges are half-open and the ends are summed in 64 bits. A payload at offset 100 with size 50
// ends at 150: one starting at 149 overlaps it, one starting at 150 does not.
bool overlaps(const storage::ImmutableData& a, const storage::ImmutableData& b) {
  if (a.pack_file != b.pack_file) return false;
  const std::uint64_t a0 = a.pack_offset, a1 = a0 + a.size_payload;
  const std::uint64_t b0 = b.pack_offset, b1 = b0 + b.size_payload;
  return a0 < b1 && b0 < a1;
}

// Logs every other entry of the group whose bytes overlap the failing ones.
asio::awaitable<void> log_overlaps(index::Group& group, std::uint8_t g, const InvalidRecord& record) {
  const auto count = group.bucket_count.load(std::memory_order_acquire);
  for (std::uint32_t b = 0; b < count && b < index::kMaxBuckets; ++b) {
    auto& slot = group.slot(b);
    // Takes each bucket's lock in turn, so the caller must not hold a write lock on any bucket of
    // the group. A cancelled wait just cuts the log short.
    auto read = co_await slot.lock.lock_shared();
    if (!read) co_return;
    const auto& items = slot.bucket.table.items;
    for (std::uint64_t i = 0; i < items.length(); ++i) {
      const auto other = index::entry_from_item(items.get(i));
      // Pack file 0 marks an entry without a payload, which has no byte range to compare.
      if (other.data.pack_file == 0 || !overlaps(record.data, other.data)) continue;
      // Skips the failing entry itself. The pack file is already known to be equal, and the
      // partition is not compared, so entries that share the same stored payload under the same
      // hash are skipped as well.
      if (b == record.bucket && other.address.hash == record.hash &&
          other.data.pack_offset == record.data.pack_offset)
        continue;
      VOSSEL_LOG(base::kLogError, kStoreLogTarget,
                 "Data overlap, failing data " + immutable_data_debug(record.data) + " overlaps with data " +
                     immutable_data_debug(other.data) + " in group " + std::to_string(g) + " bucket " +
                     std::to_string(b) + " entry " + std::to_string(i));
    }
  }
}

// Waits until no bucket-file write of the group is in flight. The caller
// holds the group's commit lock, so none starts meanwhile.
asio::awaitable<void> drain_group_writes(index::Group& group) {
  // The group is idle once the gate shows its full number of permits, taken from the default
  // settings. The gate must have been created with that same number for the loop to end at the
  // right moment.
  const std::uint32_t all = index::GroupSettings{}.write_permits;
  // Nothing cancels this token, so the wait lasts until the writers are done.
  const base::CancelToken never;
  while (group.write_gate.available() < all) co_await base::sleep_for(std::chrono::milliseconds(1), never);
}

// Loads bucket `b` when a reload emptied it since the index was loaded, so
// the scan never mistakes an unloaded bucket for an empty one: a bucket that
// cannot be loaded fails the scan like an index that cannot. False when a
// lock wait was cancelled. The caller holds the group's commit lock, so the
// bucket count cannot change.
asio::awaitable<std::expected<bool, storage::StoreError>> ensure_loaded(LocalStoreRef store, index::Group& group,
                                                                        std::uint32_t b) {
  auto& slot = group.slot(b);
  // Without a directory the bucket is taken as it stands in memory.
  if (!store->directory()) co_return true;
  {
    // The scope ends the shared lock before the write lock is requested below; holding on to it
    // would make this coroutine wait for itself.
    auto read = co_await slot.lock.lock_shared();
    if (!read) co_return false;
    if (slot.bucket.loaded) co_return true;
  }
  // The packstore is made ready before the write lock is taken, so other users of the bucket are
  // not held up by that wait.
  auto packstore = store->packstore(group.number);
  auto ready = co_await load_group_packstore(std::move(packstore));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto write = co_await slot.lock.lock();
  if (!write) co_return false;
  auto bucket_loaded = co_await index::ensure_bucket_loaded(group, b, slot);
  if (!bucket_loaded) co_return std::unexpected(std::move(bucket_loaded.error()));
  co_return true;
}

// Sums over all groups. The total includes entries without a payload, so valid and invalid may add
// up to less: ten entries, two without payload and one bad, give total 10, valid 7, invalid 1.
struct Tally {
  std::uint64_t valid = 0;
  std::uint64_t total = 0;
  std::uint64_t invalid = 0;
  std::vector<storage::Hash32> failed;  // the addresses of the invalid payloads, in scan order
};

// How many addresses a failed verification names; the log has every one.
constexpr std::size_t kNamedFailures = 64;

// With 70 failures the text lists 64 hashes and ends in "and 6 more". A hash is repeated if
// several of its entries failed.
storage::StoreError invalid_payloads(const Tally& tally) {
  std::string text = std::to_string(tally.invalid) + " stored payloads failed verification:";
  for (std::size_t i = 0; i < tally.failed.size() && i < kNamedFailures; ++i)
    text += " " + storage::hex_text(tally.failed[i]);
  if (tally.failed.size() > kNamedFailures)
    text += " and " + std::to_string(tally.failed.size() - kNamedFailures) + " more";
  return storage::StoreError::internal(std::move(text));
}

// False when a lock wait was cancelled; an unreadable group level fails it.
asio::awaitable<std::expected<bool, storage::StoreError>> verify_group(LocalStoreRef store, std::uint8_t g, bool heal,
                                                                       Tally& tally) {
  auto found = co_await store->loaded_group(g);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto& group = **found;
  // Must come before the drain, which relies on no new write starting, and is held until the
  // function returns. Each bucket's lock is taken inside it.
  auto commit = co_await index::lock_group_commit(group);
  if (!commit) co_return false;
  co_await drain_group_writes(group);
  std::vector<InvalidRecord> invalid;
  const auto count = group.bucket_count.load(std::memory_order_acquire);
  for (std::uint32_t b = 0; b < count && b < index::kMaxBuckets; ++b) {
    // Entries are copied out so no packfile is read under a bucket lock; the
    // bytes cannot move or be zeroed meanwhile, since both permits are held.
    std::vector<storage::ImmutableStoreEntry> entries;
    auto loaded = co_await ensure_loaded(store, group, b);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("Failed to load the store to verify"));
    if (!*loaded) co_return false;
    {
      auto& slot = group.slot(b);
      auto read = co_await slot.lock.lock_shared();
      if (!read) co_return false;
      const auto& items = slot.bucket.table.items;
      entries.reserve(items.length());
      for (std::uint64_t i = 0; i < items.length(); ++i) entries.push_back(index::entry_from_item(items.get(i)));
    }
    // Covers the payload reads of this one bucket and ends with the loop pass, so the gate is not
    // held for the whole group.
    GateGuard gate(store->payload_gate(g));
    for (const auto& entry : entries) {
      tally.total += 1;
      // Nothing to read, so the entry counts towards the total but is neither valid nor invalid.
      if (entry.data.pack_file == 0) continue;
      const bool verified = co_await payload_verifies(store, g, b, entry);
      if (verified)
        tally.valid += 1;
      else
        invalid.push_back({entry.address.hash, entry.data, b});
    }
  }
  // Runs after the whole group has been read, so repairs do not shift entries under the scan. When
  // healing, two bad payloads that overlap are reported once: the first names the second, and by
  // the second's turn the first is gone.
  for (const auto& record : invalid) {
    tally.failed.push_back(record.hash);
    co_await log_overlaps(group, g, record);
    if (!heal) continue;
    auto& slot = group.slot(record.bucket);
    // Taken after the overlap log, which needs a shared lock on this same bucket.
    auto write = co_await slot.lock.lock();
    if (!write) co_return false;
    // Matches by hash and location because item numbers may have changed since the scan. The
    // partition is ignored, so entries sharing the bad payload go together, and a later record for
    // the same bytes may find nothing left to drop.
    const auto dropped = drop_entries(slot.bucket, [&](const storage::ImmutableStoreEntry& e) {
      return e.address.hash == record.hash && e.data.pack_file == record.data.pack_file &&
             e.data.pack_offset == record.data.pack_offset;
    });
    // Set while the write lock is still held, and skipped when an earlier record already removed
    // the entries.
    if (dropped != 0) group.set_mark(record.bucket, index::Mark::Dirty);
  }
  tally.invalid += invalid.size();
  co_return true;
}

// The tail matters just at the full level; at a lower level, entries that differ in tail alone all
// match, provided hash and partition agree.
bool matches_at(const storage::ImmutableStoreEntry& e, const storage::Address& address,
                const storage::Partition& partition, storage::MatchLevel level) {
  if (e.address.hash != address.hash || e.partition != partition) return false;
  return level != storage::MatchLevel::MatchFull || e.address.tail == address.tail;
}

}  // namespace

std::string immutable_data_debug(const storage::ImmutableData& d) {
  return "ImmutableData { flags: " + std::to_string(d.flags) + ", size_payload: " + std::to_string(d.size_payload) +
         ", size_content: " + std::to_string(d.size_content) + ", pack_offset: " + std::to_string(d.pack_offset) +
         ", pack_file: " + std::to_string(d.pack_file) + ", last_access: " + std::to_string(d.last_access) + " }";
}

// Takes the claim first, then the maintenance permit, then the compaction permit, and loads the
// index under all three. The claim is held to the end, whereas a healing run gives the permits
// back before it flushes.
asio::awaitable<std::expected<void, storage::StoreError>> verify_store(LocalStoreRef store, bool heal) {
  const ClaimMode mode = heal ? ClaimMode::Exclusive : ClaimMode::Shared;
  auto claim = co_await claim_store(store, mode);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto& permits = store->upkeep_permits();
  std::optional<PermitSemaphore::Permit> maintenance = co_await permits.maintenance.acquire();
  std::optional<PermitSemaphore::Permit> compaction;
  // Compaction is asked for only once maintenance is held, which keeps one fixed order. If the
  // second is refused, the first is released on return.
  if (maintenance) {
    auto taken = co_await permits.compaction.acquire();
    if (taken) compaction.emplace(std::move(*taken));
  }
  if (!maintenance || !compaction) {
    // Closed permits mean the store is shutting down; without them nothing
    // keeps compaction from moving the bytes being read.
    VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Store verification stopped: the upkeep permits are closed");
    co_return std::unexpected(storage::StoreError::internal("upkeep permits closed").context("Store verification stopped"));
  }
  auto loaded = co_await store->load_index();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("Failed to load the store to verify"));
  Tally tally;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    auto scanned = co_await verify_group(store, static_cast<std::uint8_t>(g), heal, tally);
    // The first failing group ends the run. Entries already dropped in earlier groups stay dropped
    // in memory, and their buckets keep the dirty mark.
    if (!scanned) co_return std::unexpected(std::move(scanned.error()).context("Store verification stopped"));
    if (!*scanned)
      co_return std::unexpected(storage::StoreError::internal("lock wait cancelled").context("Store verification stopped"));
  }
  VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
             "Verified " + std::to_string(tally.valid) + " fragments with payloads of " + std::to_string(tally.total) +
                 " total fragments");
  if (tally.invalid > 0) {
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, std::to_string(tally.invalid) + " invalid fragments");
    if (heal) {
      // No more payload bytes are read from here on, so compaction need not be held off during the
      // flush. The permits go back in reverse order of taking.
      compaction.reset();
      maintenance.reset();
      // A failed flush leaves the buckets dirty for a later commit.
      auto flushed = co_await store->flush_store(0, 0);
      (void)flushed;
      VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Store healing complete");
    }
  }
  // Left in place, bad payloads are a failure the caller must see, not only a log line.
  if (tally.invalid > 0 && !heal) {
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Store verification complete");
    co_return std::unexpected(invalid_payloads(tally));
  }
  VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Store verification complete");
  co_return Done();
}

// Checks the distinct payloads that one address has in one partition. An address that is not found
// is an error, while one with nothing but tombstones counts as verified. A payload that does not
// decode or hash to the address, or an entry without a payload, leads to a drop and a flush.
asio::awaitable<std::expected<VerifyOutcome, storage::StoreError>> verify_fragment_outcome(
    LocalStoreRef store, storage::Partition partition, storage::Address address) {
  if (!store->directory()) co_return VerifyOutcome::Verified;
  // An all-zero tail means the caller gave none, so hash and partition are enough to match and
  // entries with any tail are checked.
  const bool zero_tail = std::all_of(address.tail.begin(), address.tail.end(), [](std::uint8_t v) { return v == 0; });
  const auto level = zero_tail ? storage::MatchLevel::MatchPartition : storage::MatchLevel::MatchFull;
  // Exclusive in every case, since this call repairs without being asked and cannot know
  // beforehand whether it will have to.
  auto claim = co_await claim_store(store, ClaimMode::Exclusive);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const std::uint8_t g = index::group_of(address.hash);

  std::vector<storage::ImmutableData> unserviceable;
  bool missing_payload = false;
  std::optional<std::string> failure;
  {
    GateGuard gate(store->payload_gate(g));
    // Filled under the bucket lock and read after it is released, so payload reads do not block
    // the bucket. The gate around both spans the gap.
    std::vector<storage::ImmutableData> distinct;
    {
      auto held = co_await lock_bucket_for_write(store, address.hash);
      if (!held) co_return std::unexpected(std::move(held.error()).context("Failed to deserialize store data."));
      const auto& bucket = held->slot->bucket;
      const auto match = index::find_in_bucket(bucket, address, partition, level);
      // The comparison relies on the enumerators being ordered from weaker to stronger matches.
      if (static_cast<int>(match.level) < static_cast<int>(level)) co_return std::unexpected(address_not_found(address));
      const auto count = bucket.table.order.length();
      // Returns false at the first entry that does not match, which ends the walk. This relies on
      // matching entries being neighbours in index order. Equal data is stored once, so a shared
      // payload is not read twice.
      auto take = [&](std::uint64_t p) {
        const auto e = index::entry_at(bucket, p);
        if (!matches_at(e, address, partition, level)) return false;
        if (std::find(distinct.begin(), distinct.end(), e.data) == distinct.end()) distinct.push_back(e.data);
        return true;
      };
      // Counts down with p one above the entry tested, so the unsigned value never goes below
      // zero. For a match at position 5 it tests 5, 4, 3 and so on, and the next loop goes on from
      // 6.
      for (std::uint64_t p = match.position + 1; p > 0 && take(p - 1); --p) {
      }
      for (std::uint64_t p = match.position + 1; p < count && take(p); ++p) {
      }
    }
    for (const auto& d : distinct) {
      if (is_tombstone(d)) continue;
      // Recorded by a flag and not in the list, because there is no location to match on; the drop
      // below recognises such entries by their pack file.
      if (d.pack_file == 0) {
        missing_payload = true;
        failure = "no payload stored";
        continue;
      }
      auto packstore = store->packstore(g);
      auto bytes = co_await pack::read_packfile_payload(std::move(packstore), d.pack_file, d.pack_offset, d.size_payload);
      // A payload that cannot be read says nothing about its content, so the call fails and leaves
      // the index alone.
      if (!bytes)
        co_return std::unexpected(std::move(bytes.error()).context("Failed to load payload from local storage."));
      const auto& raw = **bytes;
      storage::Hash32 computed{};
      if (is_compressed(d)) {
        // Only the hash decides here: a size_content the payload does not
        // decode to is no reason to drop content that is what its address says.
        auto decoded = storage::decompress_payload_any_length(d.header(), as_bytes(raw));
        if (!decoded) {
          VOSSEL_LOG(base::kLogError, kStoreLogTarget,
                     "Failed to decompress payload for data " + immutable_data_debug(d) + ": " +
                         decoded.error().display());
          failure = "payload decompression failed";
          unserviceable.push_back(d);
          continue;
        }
        computed = storage::content_hash(*decoded);
      } else {
        computed = storage::content_hash(as_bytes(raw));
      }
      // Compared with the requested hash, which each collected entry shares, so the entries
      // themselves need not be kept.
      if (computed != address.hash) {
        VOSSEL_LOG(base::kLogError, kStoreLogTarget,
                   "Loaded " + std::to_string(raw.size()) + " bytes from packstore from packfile " +
                       std::to_string(d.pack_file) + " at offset " + std::to_string(d.pack_offset) +
                       " with length " + std::to_string(d.size_payload) + ", but the actual hash (" +
                       storage::hex_text(computed) + ") did not match the expected value");
        failure = "hash mismatch: expected " + storage::hex_text(address.hash) + ", got " + storage::hex_text(computed);
        unserviceable.push_back(d);
      }
    }
  }
  if (!failure) co_return VerifyOutcome::Verified;
  if (unserviceable.empty() && !missing_payload) co_return VerifyOutcome::NotHealed;
  {
    // The bucket was unlocked during the reads and may have changed, so it is looked up afresh and
    // entries are matched by their data, not by earlier positions.
    auto held = co_await lock_bucket_for_write(store, address.hash);
    if (!held) co_return std::unexpected(std::move(held.error()).context("Failed to deserialize store data."));
    // Wider than the check: partition and tail are ignored, because bad bytes are bad for everyone
    // who points at them. If file 3 at offset 4096 failed, entries of this hash in two partitions
    // at that spot both go, while one at offset 8192 stays. Tombstones are kept.
    const auto dropped = drop_entries(held->slot->bucket, [&](const storage::ImmutableStoreEntry& e) {
      if (is_tombstone(e.data) || e.address.hash != address.hash) return false;
      if (e.data.pack_file == 0) return true;
      return std::any_of(unserviceable.begin(), unserviceable.end(), [&](const storage::ImmutableData& u) {
        return u.pack_file == e.data.pack_file && u.pack_offset == e.data.pack_offset;
      });
    });
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Verify dropped " + std::to_string(dropped) + " unserviceable association(s) for " +
                   storage::address_text(address) +
                   ", across every partition that held one. The payload has to be stored again");
    // Marked under the lock, which the end of this block releases before the flush starts.
    held->group->set_mark(held->number, index::Mark::Dirty);
  }
  // A failed flush leaves the bucket dirty for a later commit.
  auto flushed = co_await store->flush_store(0, 0);
  (void)flushed;
  // Reported even if the flush failed, since the entries are already gone from memory. It means
  // the bad associations were removed, not that the content was recovered.
  co_return VerifyOutcome::Healed;
}

}  // namespace vossel::store
