#include "vossel/store/obliterate.hpp"

#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "local_store_helpers.hpp"
#include "gate_guard.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/pack/packfile_sync.hpp"
#include "vossel/pack/packstore_append.hpp"
#include "vossel/store/find_entry.hpp"
#include "vossel/store/store_put.hpp"
#include "vossel/store/upkeep_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

constexpr std::size_t kListEntrySize = 40;

using Done = std::expected<void, storage::StoreError>;

storage::ImmutableData tombstone_data() {
  storage::ImmutableData d;
  d.flags = storage::kFlagObliterated;
  return d;
}

// Puts the data a failed persist tombstoned back, unless the entry changed since.
asio::awaitable<void> restore_entry(LocalStoreRef store, storage::Partition partition, storage::Address address,
                                    storage::ImmutableData remembered) {
  auto held = co_await lock_bucket_for_write(store, address.hash);
  if (!held) co_return;
  auto& bucket = held->slot->bucket;
  const auto match = index::find_in_bucket(bucket, address, partition, storage::MatchLevel::MatchFull);
  if (match.level != storage::MatchLevel::MatchFull) co_return;
  const auto entry = index::entry_at(bucket, match.position);
  if (!is_tombstone(entry.data) || entry.data.pack_file != 0) co_return;
  index::set_entry_data(bucket, match.position, remembered);
  held->group->set_mark(held->number, index::Mark::Dirty);
}

// Overwrites the payload's bytes with zeros and makes that durable. The
// caller waited out the gate's readers and holds the compaction permit.
asio::awaitable<Done> zero_payload(LocalStoreRef store, std::uint8_t g, storage::ImmutableData data) {
  auto packstore = store->packstore(g);
  std::shared_ptr<pack::Packfile> packfile;
  {
    auto view = co_await pack::packfile_read_guard(packstore);
    if (!view) co_return std::unexpected(std::move(view.error()));
    const auto& list = view->packfiles();
    if (data.pack_file == 0 || data.pack_file > list.size())
      co_return std::unexpected(storage::StoreError::internal("Invalid packfile"));
    packfile = list[data.pack_file - 1];
    if (!packfile || packfile->id != data.pack_file)
      co_return std::unexpected(storage::StoreError::internal("Packfile ID mismatch index"));
  }
  if (!packfile->file || data.size_payload == 0) co_return Done();  // in memory: nothing on disk to destroy
  auto zeros = std::make_shared<const io::Bytes>(data.size_payload, std::uint8_t{0});
  auto written = co_await pack::write_packfile_at(packfile, data.pack_offset, std::move(zeros));
  if (!written) co_return std::unexpected(std::move(written.error()));
  packfile->needs_sync.store(true, std::memory_order_release);
  auto synced = co_await pack::sync_packfile(packfile);
  if (!synced) {
    // Bytes of a failed sync count as not durable: nothing more goes there,
    // and the caller learns the zeros may not have reached the disk.
    co_await pack::stop_packfile_writes(packstore, data.pack_file);
    co_return std::unexpected(std::move(synced.error()));
  }
  co_return Done();
}

enum class Outcome : std::uint8_t { TombstoneOnly, Destroy, AlreadyGone };

struct IndexUpdate {
  Outcome outcome = Outcome::TombstoneOnly;
  storage::ImmutableData remembered;
};

// The index half: turns the entry into a tombstone under its bucket's write
// lock. An unshared payload first needs the compaction permit (taken into
// `permit`), after which the entry is looked up again since compaction may
// have moved it meanwhile.
asio::awaitable<std::expected<IndexUpdate, storage::StoreError>> tombstone_entry(
    LocalStoreRef store, storage::Partition partition, storage::Address address,
    std::optional<PermitSemaphore::Permit>& permit) {
  for (;;) {
    auto held = co_await lock_bucket_for_write(store, address.hash);
    if (!held) co_return std::unexpected(std::move(held.error()).context("Failed to deserialize store data."));
    auto& bucket = held->slot->bucket;
    const auto match = index::find_in_bucket(bucket, address, partition, storage::MatchLevel::MatchFull);
    if (match.level != storage::MatchLevel::MatchFull) co_return std::unexpected(address_not_found(address));
    const auto entry = index::entry_at(bucket, match.position);
    if (is_tombstone(entry.data)) {
      VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Address " + storage::address_text(address) + " already obliterated");
      co_return IndexUpdate{Outcome::AlreadyGone, {}};
    }
    const bool exclusive = !payload_shared(bucket, match.position) && entry.data.pack_file != 0;
    if (exclusive && !permit) {
      { auto release = std::move(held->guard); }
      auto taken = co_await store->upkeep_permits().compaction.acquire();
      if (!taken) co_return std::unexpected(storage::StoreError::internal("compaction permit closed").context("holding compaction off"));
      permit.emplace(std::move(*taken));
      continue;
    }
    index::set_entry_data(bucket, match.position, tombstone_data());
    held->group->set_mark(held->number, index::Mark::Dirty);
    co_return IndexUpdate{exclusive ? Outcome::Destroy : Outcome::TombstoneOnly, entry.data};
  }
}

asio::awaitable<Done> obliterate_claimed(LocalStoreRef store, storage::Partition partition, storage::Address address,
                                         ObliterateOptions options);

// The children of a fragment list, each with the parent's tail; a trailing
// remainder shorter than one entry is ignored.
asio::awaitable<Done> obliterate_children(LocalStoreRef store, storage::Partition partition,
                                          storage::Address parent, io::SharedBytes list, ObliterateOptions options) {
  const std::size_t count = list->size() / kListEntrySize;
  for (std::size_t i = 0; i < count; ++i) {
    storage::Address child;
    std::copy_n(list->data() + i * kListEntrySize, child.hash.size(), child.hash.begin());
    child.tail = parent.tail;
    auto done = co_await obliterate_claimed(store, partition, child, options);
    if (!done)
      co_return std::unexpected(
          std::move(done.error()).context("Failed to obliterate immutable " + storage::address_text(parent) + "."));
  }
  co_return Done();
}

// The index update and, for an unshared payload, its destruction.
asio::awaitable<Done> update_index_and_payload(LocalStoreRef store, storage::Partition partition,
                                               storage::Address address,
                                               std::optional<PermitSemaphore::Permit>& permit) {
  const std::uint8_t g = index::group_of(address.hash);
  auto update = co_await tombstone_entry(store, partition, address, permit);
  if (!update) co_return std::unexpected(std::move(update.error()));
  if (update->outcome == Outcome::AlreadyGone) co_return Done();
  if (update->outcome == Outcome::TombstoneOnly) {
    schedule_group_commit(store, g, 0);
    co_return Done();
  }
  VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Fragment payload has no other references, obliterating from packstore");
  if (store->directory()) {
    // The tombstone reaches the disk before any byte is zeroed: a crash in
    // between leaves unreferenced bytes, never a live entry naming zeros.
    std::optional<storage::StoreError> failed;
    auto loaded = co_await store->loaded_group(g);
    if (!loaded) {
      failed = std::move(loaded.error());
    } else if (auto persisted = co_await index::persist_obliteration(**loaded, address); !persisted) {
      failed = std::move(persisted.error());
    }
    if (failed) {
      // The tombstone must not stay behind for a later commit to persist,
      // and a cancellation that cut the persist short must not cut this too.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      co_await restore_entry(store, partition, address, update->remembered);
      co_await asio::this_coro::reset_cancellation_state();
      co_return std::unexpected(std::move(*failed));
    }
  }
  auto gate = store->payload_gate(g);
  // Without the barrier a reader that found the entry live may still be
  // copying its bytes, so a cancelled wait leaves them as they are.
  if (!co_await storage::drain_payload_gate(std::move(gate)))
    co_return std::unexpected(storage::StoreError::internal("payload gate drain cancelled")
                                  .context("Failed to obliterate payload from pack store."));
  auto zeroed = co_await zero_payload(store, g, update->remembered);
  if (!zeroed)
    co_return std::unexpected(std::move(zeroed.error()).context("Failed to obliterate payload from pack store."));
  co_return Done();
}

asio::awaitable<Done> obliterate_claimed(LocalStoreRef store, storage::Partition partition, storage::Address address,
                                         ObliterateOptions options) {
  const auto start = std::chrono::steady_clock::now();
  VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Obliterating address " + storage::address_text(address));
  const std::uint8_t g = index::group_of(address.hash);
  io::SharedBytes list;
  {
    // Readers of the list's bytes stay inside the gate; nested obliterations
    // run outside it so a child in the same group never waits for its parent.
    GateGuard gate(store->payload_gate(g));
    auto found = co_await find_entry(store, partition, address, true);
    if (!found) co_return std::unexpected(std::move(found.error()).context("Failed to deserialize store data."));
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
               "Lookup match for " + storage::address_text(address) + ": " + std::string(match_level_name(found->level)));
    if (found->level != storage::MatchLevel::MatchFull) co_return std::unexpected(address_not_found(address));
    if (!found->tombstone() && (found->data.flags & storage::kFragmentFlagFragmented) != 0 && options.subfragments) {
      VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Payload fragmented, obliterating subfragments");
      if (found->data.pack_file == 0)
        co_return std::unexpected(storage::StoreError::make(error_set::PayloadNotFound{address.hash}));
      auto packstore = store->packstore(g);
      auto bytes = co_await pack::read_packfile_payload(std::move(packstore), found->data.pack_file,
                                                        found->data.pack_offset, found->data.size_payload);
      if (!bytes)
        co_return std::unexpected(std::move(bytes.error())
                                      .context("Read from packstore failed")
                                      .context("loading the fragment list of " + storage::address_text(address)));
      list = std::move(*bytes);
    }
  }
  if (list) {
    auto children = co_await obliterate_children(store, partition, address, list, options);
    if (!children) co_return children;
  }

  std::optional<PermitSemaphore::Permit> permit;
  auto result = co_await update_index_and_payload(store, partition, address, permit);
  permit.reset();
  metrics::record_operation_duration(store->upkeep_state().metrics, start, "obliterate", result.has_value());
  co_return result;
}

}  // namespace

std::string_view match_level_name(storage::MatchLevel level) {
  switch (level) {
    case storage::MatchLevel::MatchNone: return "MatchNone";
    case storage::MatchLevel::MatchHash: return "MatchHash";
    case storage::MatchLevel::MatchPartition: return "MatchPartition";
    case storage::MatchLevel::MatchFull: return "MatchFull";
  }
  return "MatchNone";
}

bool payload_shared(const index::Bucket& bucket, std::uint64_t position) {
  const auto count = bucket.table.order.length();
  const auto own = index::entry_at(bucket, position);
  // Same hashes are adjacent in index order, so each walk stops at the first other hash.
  for (std::uint64_t p = position; p > 0; --p) {
    const auto e = index::entry_at(bucket, p - 1);
    if (e.address.hash != own.address.hash) break;
    if (e.data.flags != storage::kFlagObliterated) return true;
  }
  for (std::uint64_t p = position + 1; p < count; ++p) {
    const auto e = index::entry_at(bucket, p);
    if (e.address.hash != own.address.hash) break;
    if (e.data.flags != storage::kFlagObliterated) return true;
  }
  return false;
}

asio::awaitable<std::expected<void, storage::StoreError>> obliterate_fragment(LocalStoreRef store,
                                                                             storage::Partition partition,
                                                                             storage::Address address,
                                                                             ObliterateOptions options) {
  auto claim = co_await claim_store(store, ClaimMode::Exclusive);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto done = co_await obliterate_claimed(store, partition, address, options);
  co_return done;
}

}  // namespace vossel::store
