#include "vossel/store/compact_group.hpp"

#include <algorithm>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <string>

#include "local_store_helpers.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/pack/packfile_sync.hpp"
#include "vossel/pack/packstore_append.hpp"
#include "vossel/storage/payload_gate.hpp"
#include "vossel/store/compact_packstore.hpp"
#include "vossel/store/compact_size_eviction.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

using GroupResult = std::expected<GroupOutcome, storage::StoreError>;
using PackfileResult = std::expected<PackfileCompaction, storage::StoreError>;

void log_error(const std::string& text) { VOSSEL_LOG(base::kLogError, kStoreLogTarget, text); }

std::vector<metrics::KeyValue> group_attribute(std::uint8_t g) { return {metrics::KeyValue{"group", num(g)}}; }

// One payload moved out of the packfile being compacted.
struct Relocation {
  std::uint32_t old_offset = 0;
  std::uint32_t size = 0;
  std::uint32_t new_file = 0;
  std::uint32_t new_offset = 0;
};

// (offset, size) of every entry of the bucket that points into `p`, sorted, without repeats.
std::vector<std::pair<std::uint32_t, std::uint32_t>> payloads_in(const index::Bucket& bucket, std::uint32_t p) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto n = bucket.table.order.length();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto entry = index::entry_at(bucket, i);
    if (entry.data.pack_file == p) out.emplace_back(entry.data.pack_offset, entry.data.size_payload);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Copies each payload to another packfile of the group. A payload that cannot
// be copied stays where it is (logged); its entries then keep pointing into `p`.
asio::awaitable<std::vector<Relocation>> copy_payloads(const LocalStoreRef& store, std::uint8_t g, std::uint32_t p,
                                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                                       std::uint64_t& copied) {
  std::vector<Relocation> rows;
  for (const auto& [offset, size] : pairs) {
    auto packstore = store->packstore(g);
    auto bytes = co_await pack::read_packfile_payload(packstore, p, offset, size);
    std::optional<storage::StoreError> failed;
    if (!bytes) {
      failed.emplace(std::move(bytes.error()));
    } else if (size == 0) {
      failed.emplace(storage::StoreError::internal("Failed to store invalid zero sized buffer"));
    } else {
      auto location = co_await pack::append_payload(packstore, std::move(*bytes));
      if (!location)
        failed.emplace(std::move(location.error()));
      else if (location->pack_file == p)
        failed.emplace(storage::StoreError::internal("payload appended to the packfile being compacted"));
      else {
        rows.push_back({offset, size, location->pack_file, location->pack_offset});
        copied += size;
      }
    }
    if (failed)
      log_error("Packstore compactor could not copy group " + num(g) + " packfile " + num(p) + " offset " +
                num(offset) + ": " + failed->display());
  }
  co_return rows;
}

// Makes the copies durable before any entry names them. False when a
// packfile is unknown or its sync failed (then it takes no more appends).
asio::awaitable<bool> sync_destinations(const LocalStoreRef& store, std::uint8_t g,
                                        const std::vector<Relocation>& rows) {
  std::vector<std::uint32_t> ids;
  for (const auto& row : rows) ids.push_back(row.new_file);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto packstore = store->packstore(g);
  std::vector<std::shared_ptr<pack::Packfile>> packfiles;
  {
    auto view = co_await pack::packfile_read_guard(packstore);
    if (!view) co_return false;
    for (std::uint32_t id : ids) {
      if (id == 0 || id > view->packfiles().size() || view->packfiles()[id - 1]->id != id) co_return false;
      packfiles.push_back(view->packfiles()[id - 1]);
    }
  }
  for (const auto& packfile : packfiles) {
    auto synced = co_await pack::sync_packfile(packfile);
    if (!synced) {
      co_await pack::stop_packfile_writes(packstore, packfile->id);
      co_return false;
    }
  }
  co_return true;
}

// Points every entry of the bucket that names a moved payload at its copy.
// True when some entry into `p` has no matching row. The caller holds the
// bucket's write lock.
bool repoint_entries(index::Bucket& bucket, std::uint32_t p, const std::vector<Relocation>& rows, bool& changed) {
  bool still_points = false;
  const auto n = bucket.table.order.length();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto entry = index::entry_at(bucket, i);
    if (entry.data.pack_file != p) continue;
    auto row = std::lower_bound(rows.begin(), rows.end(), entry.data.pack_offset,
                                [](const Relocation& r, std::uint32_t offset) { return r.old_offset < offset; });
    // Rows are sorted by offset with the sizes of one offset ascending.
    while (row != rows.end() && row->old_offset == entry.data.pack_offset && row->size != entry.data.size_payload)
      ++row;
    if (row == rows.end() || row->old_offset != entry.data.pack_offset) {
      still_points = true;
      continue;
    }
    entry.data.pack_file = row->new_file;
    entry.data.pack_offset = row->new_offset;
    index::set_entry_data(bucket, i, entry.data);
    changed = true;
  }
  return still_points;
}

// Writes the bucket (through a synced temporary file) when it differs from
// its file, after the group's level marker. The caller holds the commit lock,
// which is taken before any bucket lock everywhere, so waiting here for the
// bucket's write lock cannot close a cycle.
asio::awaitable<std::expected<void, storage::StoreError>> write_marked_bucket(CompactionState& state, index::Group& group,
                                                                             std::uint8_t g, std::uint32_t b) {
  if (!group.is_marked(b)) co_return std::expected<void, storage::StoreError>();
  auto marker = co_await index::ensure_level_marker(group);
  if (!marker) co_return std::unexpected(std::move(marker.error()).context("writing the level marker of group " + num(g)));
  auto& slot = group.slot(b);
  // Exclusive: readers stamp access times and set marks under the read lock,
  // and neither may slip in between serialising the bucket and clearing its
  // marks.
  auto hold = co_await slot.lock.lock();
  if (!hold) co_return std::unexpected(storage::StoreError::internal("bucket lock wait cancelled"));
  std::function<void(std::uint8_t, std::uint32_t)> hook;
  {
    std::lock_guard lk(state.mutex);
    hook = state.before_bucket_write;
  }
  if (hook) hook(g, b);
  auto written = co_await index::flush_bucket(group, b, true, false);
  if (!written)
    co_return std::unexpected(std::move(written.error()).context("Failed writing group " + num(g) + " bucket " + num(b)));
  co_return std::expected<void, storage::StoreError>();
}

asio::awaitable<bool> drain_gate(const LocalStoreRef& store, std::uint8_t g) {
  auto gate = store->payload_gate(g);
  const bool drained = co_await storage::drain_payload_gate(std::move(gate));
  co_return drained;
}

// Whether the group can be compacted now: every bucket loaded, no fan-out pending.
asio::awaitable<bool> group_ready(index::Group& group, std::uint8_t g) {
  const auto count = group.bucket_count.load(std::memory_order_acquire);
  for (std::uint32_t b = 0; b < count; ++b) {
    auto* slot = group.existing_slot(b);
    bool loaded = false;
    if (slot != nullptr) {
      auto hold = co_await slot->lock.lock_shared();
      loaded = hold && slot->bucket.loaded;
    }
    if (!loaded) {
      log_error("Packstore compactor skipping group " + num(g) + ", a bucket of it failed to load");
      co_return false;
    }
  }
  if (group.has_uncommitted_fan_out()) {
    log_error("Packstore compactor skipping group " + num(g) + ", its fan-out is not committed");
    co_return false;
  }
  co_return true;
}

}  // namespace

void add_live_bytes(const index::Bucket& bucket, std::vector<std::uint64_t>& live) {
  const auto n = bucket.table.order.length();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;  // locations of the current hash
  storage::Hash32 hash{};
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto entry = index::entry_at(bucket, i);
    if (i == 0 || entry.address.hash != hash) {
      hash = entry.address.hash;
      seen.clear();
    }
    const auto& d = entry.data;
    if (d.pack_file == 0) continue;
    const std::pair<std::uint32_t, std::uint32_t> at{d.pack_file, d.pack_offset};
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
    seen.push_back(at);
    if (d.pack_file <= live.size()) live[d.pack_file - 1] += d.size_payload;
  }
}

CandidateChoice choose_compaction_candidates(std::span<const std::uint64_t> sizes,
                                             std::span<const std::uint64_t> live) {
  CandidateChoice out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.total += sizes[i];
    const std::uint64_t used = i < live.size() ? live[i] : 0;
    if (used < sizes[i]) {
      out.unreferenced += sizes[i] - used;
      out.candidates.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }
  out.worthwhile = out.unreferenced != 0 && out.unreferenced * 100 >= out.total * 10;
  return out;
}

asio::awaitable<PackfileResult> compact_group_packfile(LocalStoreRef store, std::uint8_t g, std::uint32_t p) {
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& group = **loaded;
  const auto count = group.bucket_count.load(std::memory_order_acquire);
  bool still_points = false;
  std::uint64_t copied = 0;
  for (std::uint32_t b = 0; b < count; ++b) {
    auto& slot = group.slot(b);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    {
      auto hold = co_await slot.lock.lock_shared();
      if (!hold) co_return std::unexpected(storage::StoreError::internal("bucket lock wait cancelled"));
      // Entries of a bucket not in memory cannot be seen, so they may point into p.
      if (!slot.bucket.loaded && store->directory())
        still_points = true;
      else
        pairs = payloads_in(slot.bucket, p);
    }
    if (!pairs.empty()) {
      auto rows = co_await copy_payloads(store, g, p, pairs, copied);
      if (rows.empty()) {
        still_points = true;
      } else {
        const bool durable = co_await sync_destinations(store, g, rows);
        if (!durable) {
          // The copies stay as orphans; the entries keep the bytes in p.
          still_points = true;
        } else {
          auto hold = co_await slot.lock.lock();
          if (!hold) co_return std::unexpected(storage::StoreError::internal("bucket lock wait cancelled"));
          bool changed = false;
          still_points = repoint_entries(slot.bucket, p, rows, changed) || still_points;
          // Only a repointed entry makes the bucket differ from its file; a
          // writer that changed the entries since the scan marked it itself.
          if (changed) group.set_mark(b, index::Mark::Dirty);
        }
      }
    }
    auto commit = co_await index::lock_group_commit(group);
    if (!commit) co_return std::unexpected(storage::StoreError::internal("commit lock wait cancelled"));
    if (group.bucket_count.load(std::memory_order_acquire) != count)
      co_return PackfileCompaction{PackfileOutcome::FannedOut, copied};
    auto written = co_await write_marked_bucket(store->compaction_state(), group, g, b);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  // Held until p is truncated: an undone put restores an earlier location
  // only under this lock, so none can point into p again after the check.
  auto commit = co_await index::lock_group_commit(group);
  if (!commit) co_return std::unexpected(storage::StoreError::internal("commit lock wait cancelled"));
  if (group.bucket_count.load(std::memory_order_acquire) != count)
    co_return PackfileCompaction{PackfileOutcome::FannedOut, copied};
  // Last check before p goes: no bucket in memory points into it, and every
  // bucket's file matches memory (one changed since its write above is
  // written again), so no bucket on disk names p either.
  for (std::uint32_t b = 0; b < count && !still_points; ++b) {
    auto& slot = group.slot(b);
    {
      auto hold = co_await slot.lock.lock_shared();
      if (!hold) co_return std::unexpected(storage::StoreError::internal("bucket lock wait cancelled"));
      if ((!slot.bucket.loaded && store->directory()) || !payloads_in(slot.bucket, p).empty()) still_points = true;
    }
    if (still_points) break;
    auto written = co_await write_marked_bucket(store->compaction_state(), group, g, b);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  if (still_points) {
    log_error("Packstore compactor keeping group " + num(g) + " packfile " + num(p) +
              ", an entry may still point into it");
    co_return PackfileCompaction{PackfileOutcome::Kept, copied};
  }
  log_info("Packstore compactor group " + num(g) + " truncating packfile " + num(p));
  const bool drained = co_await drain_gate(store, g);
  if (!drained) co_return std::unexpected(storage::StoreError::internal("payload gate drain cancelled"));
  auto packstore = store->packstore(g);
  auto truncated = co_await truncate_compacted_packfile(std::move(packstore), p);
  if (!truncated)
    co_return std::unexpected(
        std::move(truncated.error()).context("Failed truncating group " + num(g) + " packfile " + num(p)));
  co_return PackfileCompaction{PackfileOutcome::Compacted, copied};
}

asio::awaitable<GroupResult> compact_group(GroupTask task) {
  const auto& store = task.store;
  const std::uint8_t g = task.group;
  auto& state = store->compaction_state();
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& group = **loaded;
  const auto& instruments = state.metrics;

  if (store->directory()) {
    const bool ready = co_await group_ready(group, g);
    if (!ready) co_return GroupOutcome::Continue;
  }

  const auto evicted = co_await evict_group_by_size(store, g, task.group_target, task.write_buckets);
  log_info("Packstore compactor evicted " + num(evicted.payloads) + " fragments, " + num(evicted.bytes) +
           " bytes for group " + num(g));
  const auto attributes = group_attribute(g);
  instruments.compaction_group_evicted_count.add(evicted.payloads, attributes);
  instruments.compaction_group_evicted_size.record(evicted.bytes, attributes);

  if (state.held()) co_return GroupOutcome::StoppedEarly;
  if (!store->directory()) co_return GroupOutcome::Continue;

  auto packstore = store->packstore(g);
  auto sizes = co_await read_packfile_sizes(packstore);
  if (!sizes) {
    log_error("Packstore compactor skipping group " + num(g) + ", its packfile sizes could not be read: " +
              sizes.error().display());
    co_return GroupOutcome::Continue;
  }
  std::uint64_t total = 0;
  for (auto size : *sizes) total += size;
  if (total < task.group_target) {
    log_info("Packstore compactor complete group " + num(g) + ", current size " + num(total) +
             " below target size " + num(task.group_target));
    co_return GroupOutcome::Continue;
  }

  const bool drained = co_await drain_gate(store, g);
  if (!drained) co_return GroupOutcome::Continue;
  std::vector<std::uint64_t> live(sizes->size(), 0);
  const auto count = group.bucket_count.load(std::memory_order_acquire);
  for (std::uint32_t b = 0; b < count; ++b) {
    auto* slot = group.existing_slot(b);
    if (slot == nullptr) continue;
    auto hold = co_await slot->lock.lock_shared();
    if (!hold) co_return GroupOutcome::Continue;
    add_live_bytes(slot->bucket, live);
  }
  const auto choice = choose_compaction_candidates(*sizes, live);
  if (!choice.worthwhile) {
    log_info("Packstore compactor skipping group " + num(g) + ", " + num(choice.unreferenced) + " of " +
             num(choice.total) + " bytes in " + num(sizes->size()) + " packfiles unreferenced");
    co_return GroupOutcome::Continue;
  }

  auto withdrawn = co_await stop_candidate_writes(packstore, choice.candidates);
  if (!withdrawn) {
    log_error("Packstore compactor skipping group " + num(g) + ", its packfiles could not be closed: " +
              withdrawn.error().display());
    co_return GroupOutcome::Continue;
  }
  // Appends that picked a candidate before it was withdrawn have placed their
  // entries once their payload users left the gate.
  if (!co_await drain_gate(store, g)) {
    // Without the barrier such an entry may still be on its way into a
    // candidate, so none is touched; they take appends again, which the
    // cancellation must not cut short.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await readmit_packfiles(packstore, choice.candidates);
    co_await asio::this_coro::reset_cancellation_state();
    co_return std::unexpected(storage::StoreError::internal("payload gate drain cancelled"));
  }

  GroupOutcome outcome = GroupOutcome::Continue;
  std::optional<storage::StoreError> error;
  std::vector<std::uint32_t> readmit;
  std::uint64_t freed = 0;
  std::size_t reached = choice.candidates.size();
  for (std::size_t i = 0; i < choice.candidates.size(); ++i) {
    const std::uint32_t p = choice.candidates[i];
    {
      std::function<void(std::uint8_t, std::uint32_t)> hook;
      {
        std::lock_guard lk(state.mutex);
        hook = state.before_packfile;
      }
      if (hook) hook(g, p);
    }
    if (state.held()) {
      log_info("Packstore compactor stopping group " + num(g) + " before packfile " + num(p));
      outcome = GroupOutcome::StoppedEarly;
      reached = i;
      break;
    }
    auto measured = co_await measure_packstore_size(packstore);
    if (measured && *measured < task.group_target) {
      log_info("Packstore compactor complete group " + num(g) + ", current size " + num(*measured) +
               " below target size " + num(task.group_target));
      reached = i;
      break;
    }
    log_info("Packstore compactor running on group " + num(g) + " packfile " + num(p) + " size " +
             num((*withdrawn)[i]));
    auto compacted = co_await compact_group_packfile(store, g, p);
    if (!compacted) {
      readmit.push_back(p);
      error.emplace(std::move(compacted.error()));
      reached = i + 1;
      break;
    }
    if (compacted->outcome == PackfileOutcome::Compacted) {
      instruments.compaction_group_final_total_size.record(compacted->copied, attributes);
      const auto before = (*withdrawn)[i];
      freed += before > compacted->copied ? before - compacted->copied : 0;
    } else if (compacted->outcome == PackfileOutcome::Kept) {
      readmit.push_back(p);
    } else {
      log_info("Packstore compactor stopping group " + num(g) + " at packfile " + num(p) + ", the group fanned out");
      readmit.push_back(p);
      outcome = GroupOutcome::StoppedEarly;
      reached = i + 1;
      break;
    }
  }
  std::vector<std::uint32_t> back(choice.candidates.begin() + static_cast<std::ptrdiff_t>(reached),
                                  choice.candidates.end());
  back.insert(back.end(), readmit.begin(), readmit.end());
  // A cancelled task must still give its candidates back: left out, they take
  // no appends for the rest of the process, and a cancelled wait for the
  // packstore's locks would throw out of the task.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await readmit_packfiles(packstore, std::move(back));
  co_await asio::this_coro::reset_cancellation_state();

  if (freed != 0) {
    if (task.progress) task.progress->advance(freed);
    state.freed_bytes.fetch_add(freed, std::memory_order_relaxed);
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return outcome;
}

}  // namespace vossel::store
