#include "vossel/store/compact_size_eviction.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <limits>
#include <string>

#include "local_store_helpers.hpp"
#include "vossel/store/task_join.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/store/compaction_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

struct BucketTotals {
  std::uint64_t stored = 0;
  std::uint64_t evictable = 0;
};

BucketTotals totals_of(const std::vector<EvictionCandidate>& candidates) {
  BucketTotals out;
  for (const auto& c : candidates) {
    out.stored += c.size;
    if (c.evictable) out.evictable += c.size;
  }
  return out;
}

// Hashes compare as four big-endian words, which is their bytewise order.
bool copy_less(const EvictionCandidate& a, const EvictionCandidate& b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  if (a.pack_file != b.pack_file) return a.pack_file < b.pack_file;
  return a.pack_offset < b.pack_offset;
}

asio::awaitable<TaskResult> write_bucket_in_background(LocalStoreRef store, std::uint8_t g, std::uint32_t b,
                                                       bool sync) {
  auto loaded = co_await store->loaded_group(g);
  TaskResult written;
  if (loaded)
    written = co_await index::flush_bucket_task(**loaded, b, sync);
  else
    written = std::unexpected(std::move(loaded.error()));
  if (!written)
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Failed writing group " + std::to_string(g) + " bucket " + std::to_string(b) + ": " +
                   written.error().display());
  co_return TaskResult();
}

std::string group_text(std::uint8_t g) { return std::to_string(g); }

}  // namespace

std::vector<EvictionCandidate> bucket_eviction_candidates(const index::Bucket& bucket) {
  std::vector<EvictionCandidate> out;
  const auto count = bucket.table.order.length();
  std::size_t run_start = 0;  // first candidate of the current hash in `out`
  for (std::uint64_t p = 0; p < count; ++p) {
    const auto entry = index::entry_at(bucket, p);
    if (run_start < out.size() && out[run_start].hash != entry.address.hash) run_start = out.size();
    const auto& d = entry.data;
    if (d.pack_file == 0) continue;
    auto same = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(run_start), out.end(),
                             [&](const EvictionCandidate& c) {
                               return c.pack_file == d.pack_file && c.pack_offset == d.pack_offset;
                             });
    if (same != out.end()) {
      same->last_access = std::max(same->last_access, d.last_access);
      same->evictable = same->evictable && entry_evictable(d);
      continue;
    }
    out.push_back({entry.address.hash, d.pack_file, d.pack_offset, d.last_access, d.size_payload, entry_evictable(d)});
  }
  return out;
}

std::uint64_t eviction_cutoff(std::vector<AgedCopy> copies, std::uint64_t stored, std::uint64_t target) {
  std::stable_sort(copies.begin(), copies.end(),
                   [](const AgedCopy& a, const AgedCopy& b) { return a.last_access < b.last_access; });
  std::uint64_t evicted = 0;
  for (const auto& copy : copies) {
    evicted += copy.size;
    const std::uint64_t left = evicted > stored ? 0 : stored - evicted;
    if (left < target) return copy.last_access;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

asio::awaitable<SizeEvictionResult> evict_group_by_size(LocalStoreRef store, std::uint8_t g,
                                                        std::uint64_t group_target, bool write_buckets) {
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) {
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Eviction skipping group " + std::to_string(g) + ": " + loaded.error().display());
    co_return SizeEvictionResult{};
  }
  auto& group = **loaded;
  auto& state = store->compaction_state();
  const std::uint64_t count = group.bucket_count.load(std::memory_order_acquire);
  const std::uint64_t per_bucket = group_target / std::max<std::uint64_t>(count, 1);

  std::vector<BucketTotals> totals(count);
  BucketTotals group_totals;
  for (std::uint32_t b = 0; b < count; ++b) {
    if (state.held()) co_return SizeEvictionResult{};
    auto* slot = group.existing_slot(b);
    if (slot == nullptr) continue;
    auto guard = co_await slot->lock.lock_shared();
    if (!guard) co_return SizeEvictionResult{};
    totals[b] = totals_of(bucket_eviction_candidates(slot->bucket));
    group_totals.stored += totals[b].stored;
    group_totals.evictable += totals[b].evictable;
  }
  if (group_totals.evictable == 0 || group_totals.stored < group_target) {
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
               "Size eviction for group " + group_text(g) + " skipped, currently " +
                   std::to_string(group_totals.stored) + " bytes, " + std::to_string(group_totals.evictable) +
                   " evictable, target " + std::to_string(group_target));
    co_return SizeEvictionResult{};
  }
  VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
             "Size eviction for group " + group_text(g) + " targeting " + std::to_string(group_target) +
                 " bytes, currently " + std::to_string(group_totals.stored) + " bytes, target " +
                 std::to_string(per_bucket) + " per bucket");

  SizeEvictionResult result;
  auto writes = std::make_shared<TaskJoin>();
  const auto executor = co_await asio::this_coro::executor;
  const auto fanned_out = [&](std::uint32_t b) {
    if (group.bucket_count.load(std::memory_order_acquire) == count) return false;
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
               "Size eviction for group " + group_text(g) + " stopping at bucket " + std::to_string(b) +
                   ", the group fanned out");
    return true;
  };
  for (std::uint32_t b = 0; b < count; ++b) {
    if (state.held()) {
      VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
                 "Size eviction for group " + group_text(g) + " stopping at bucket " + std::to_string(b));
      break;
    }
    if (fanned_out(b)) break;
    auto* slot = group.existing_slot(b);
    if (totals[b].stored <= per_bucket || totals[b].evictable == 0 || slot == nullptr) continue;

    std::uint64_t cutoff = 0;
    {
      auto guard = co_await slot->lock.lock_shared();
      if (!guard) break;
      const auto candidates = bucket_eviction_candidates(slot->bucket);
      std::vector<AgedCopy> copies;
      for (const auto& c : candidates)
        if (c.evictable) copies.push_back({c.size, c.last_access});
      cutoff = eviction_cutoff(std::move(copies), totals_of(candidates).stored, per_bucket);
    }

    std::uint64_t changed = 0;
    {
      auto guard = co_await slot->lock.lock();
      if (!guard) break;
      // A fan-out needs every slot lock, so the count is stable while this one is held.
      if (fanned_out(b)) break;
      auto& bucket = slot->bucket;
      std::vector<EvictionCandidate> evict;
      for (auto& c : bucket_eviction_candidates(bucket))
        if (c.evictable && c.last_access <= cutoff) evict.push_back(c);
      std::sort(evict.begin(), evict.end(), copy_less);
      const auto n = bucket.table.order.length();
      for (std::uint64_t p = 0; p < n; ++p) {
        auto entry = index::entry_at(bucket, p);
        if (entry.data.pack_file == 0 || !entry_evictable(entry.data)) continue;
        EvictionCandidate key;
        key.hash = entry.address.hash;
        key.pack_file = entry.data.pack_file;
        key.pack_offset = entry.data.pack_offset;
        if (!std::binary_search(evict.begin(), evict.end(), key, copy_less)) continue;
        entry.data.pack_file = 0;
        entry.data.pack_offset = 0;
        entry.data.flags &= ~storage::kFlagPresent;
        index::set_entry_data(bucket, p, entry.data);
        ++changed;
      }
      if (changed != 0) {
        group.set_mark(b, index::Mark::Dirty);
        result.payloads += evict.size();
        for (const auto& c : evict) result.bytes += c.size;
      }
    }
    if (changed != 0 && store->directory())
      spawn_joined(executor, writes, write_bucket_in_background(store, g, b, write_buckets));
  }
  (void)co_await wait_joined(writes);

  if (result.payloads != 0)
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
               "Size evicted for group " + group_text(g) + " with " + std::to_string(result.payloads) +
                   " payloads, " + std::to_string(result.bytes) + " of " + std::to_string(group_totals.stored) +
                   " bytes orphaned in pack store");
  else
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Size eviction for group " + group_text(g) + " did not evict anything");
  co_return result;
}

}  // namespace vossel::store
