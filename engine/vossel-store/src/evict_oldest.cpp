#include "vossel/store/evict_oldest.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <queue>
#include <string>
#include <vector>

#include "local_store_helpers.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/store/compaction_state.hpp"
#include "vossel/store/group_flush.hpp"
#include "vossel/store/store_put.hpp"
#include "vossel/store/upkeep_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

// Readers exchange last_access atomically under the shared bucket lock
// (find_entry), so it is read atomically here too.
std::uint64_t last_access_of(const base::ImmutableItem& item) {
  const auto* word = reinterpret_cast<const std::uint64_t*>(item.rest.data() + 24);
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

std::uint32_t flags_of(const base::ImmutableItem& item) {
  return base::load_le<std::uint32_t>(item.rest, 0).value_or(0);
}

bool item_evictable(const base::ImmutableItem& item) {
  storage::ImmutableData d;
  d.flags = flags_of(item);
  return entry_evictable(d);
}

// Drops the oldest evictable entries of bucket `b` until it holds at most
// `threshold`; returns how many went.
asio::awaitable<std::uint64_t> evict_from_bucket(index::Group& group, std::uint32_t b, std::uint64_t threshold) {
  auto* slot = group.existing_slot(b);
  if (slot == nullptr) co_return 0;
  std::uint64_t cutoff = 0;
  {
    auto read = co_await slot->lock.lock_shared();
    if (!read) co_return 0;
    const auto& items = slot->bucket.table.items;
    const auto k = items.length();
    if (k <= threshold) co_return 0;
    const auto wanted = k - threshold;
    // A max-heap of the `wanted` smallest access times seen so far.
    std::priority_queue<std::uint64_t> heap;
    for (std::uint64_t i = 0; i < k; ++i) {
      const auto& item = items.get(i);
      if (!item_evictable(item)) continue;
      const auto access = last_access_of(item);
      if (heap.size() < wanted) {
        heap.push(access);
      } else if (access < heap.top()) {
        heap.pop();
        heap.push(access);
      }
    }
    if (heap.empty()) co_return 0;
    cutoff = heap.top();
  }
  auto write = co_await slot->lock.lock();
  if (!write) co_return 0;
  auto& table = slot->bucket.table;
  base::ImmutableBucketTable kept;
  std::uint64_t dropped = 0;
  const auto count = table.order.length();
  for (std::uint64_t p = 0; p < count; ++p) {
    const auto& item = table.items.get(table.order.get(p));
    if (item_evictable(item) && last_access_of(item) <= cutoff) {
      ++dropped;
      continue;
    }
    kept.order.push(static_cast<base::ItemNumber>(kept.items.length()));
    kept.items.push(item);
  }
  if (dropped != 0) {
    table = std::move(kept);
    group.set_mark(b, index::Mark::Dirty);
  }
  co_return dropped;
}

bool any_marked(const std::array<std::atomic<std::uint8_t>, index::kMaxBuckets>& marks) {
  for (const auto& m : marks)
    if (m.load(std::memory_order_acquire) != 0) return true;
  return false;
}

// Spreads the commits of changed groups evenly over the write-back delay
// instead of writing 256 groups at once.
void schedule_spread_commits(const LocalStoreRef& store, std::uint64_t evicted) {
  const std::chrono::nanoseconds step =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(store->write_back_delay())) / 256;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    const auto number = static_cast<std::uint8_t>(g);
    if (store->writer_scheduled(number).load(std::memory_order_acquire)) continue;
    auto* loaded = store->group_if_loaded(number);
    if (loaded == nullptr) continue;  // nothing of it in memory
    auto& group = *loaded;
    bool schedule = any_marked(group.dirty);
    if (!schedule && evicted > 0) {
      const auto on_disk = group.committed_bucket_count.load(std::memory_order_acquire);
      const bool settled = group.pending_bucket_count.load(std::memory_order_acquire) == 0 &&
                           (on_disk == 0 || on_disk == group.bucket_count.load(std::memory_order_acquire));
      schedule = settled && any_marked(group.flush_pending);
    }
    if (schedule) schedule_group_commit_after(store, number, step * static_cast<std::int64_t>(g + 1));
  }
}

}  // namespace

std::uint64_t eviction_bucket_threshold(std::uint64_t capacity, std::uint64_t percentage, std::uint64_t buckets) {
  // Wide enough that a large capacity cannot wrap into a tiny share and evict
  // nearly everything; with a percentage below 100 the quotient fits again.
  const unsigned __int128 share = static_cast<unsigned __int128>(capacity) * percentage /
                                  (static_cast<unsigned __int128>(std::max<std::uint64_t>(buckets, 1)) * 25600);
  return share > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(share);
}

asio::awaitable<std::uint64_t> evict_oldest_entries(LocalStoreRef store, std::uint64_t capacity, bool commit_now,
                                                    std::shared_ptr<EvictionProgress> progress) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t evicted = 0;
  std::uint64_t seen = 0;
  std::uint64_t buckets = 0;
  std::uint64_t groups = 0;
  bool claimed = false;
  std::optional<PermitSemaphore::Permit> permit;
  std::optional<store_lock::StoreLockGuard> guard;

  if (!store->compaction_state().held()) {
    auto taken = co_await store->upkeep_permits().maintenance.acquire();
    if (taken) permit.emplace(std::move(*taken));
    if (!permit) VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Evict oldest failed to get permit");
  }
  if (permit && !store->compaction_state().held()) {
    const auto percentage = store->tuning().eviction_target_percentage;
    std::vector<std::uint32_t> candidates;
    candidates.reserve(256);
    for (std::size_t g = 0; g < index::kGroupCount && !store->compaction_state().held(); ++g) {
      // Only buckets in memory are candidates; an unloaded group has none.
      auto* loaded = store->group_if_loaded(static_cast<std::uint8_t>(g));
      if (loaded == nullptr) continue;
      auto& group = *loaded;
      const auto n = group.bucket_count.load(std::memory_order_acquire);
      const auto threshold = eviction_bucket_threshold(capacity, percentage, n);
      for (std::uint32_t b = 0; b < n && b < index::kMaxBuckets; ++b) {
        auto* slot = group.existing_slot(b);
        if (slot == nullptr) continue;
        auto read = co_await slot->lock.lock_shared();
        if (!read) continue;
        const auto& items = slot->bucket.table.items;
        const auto k = items.length();
        seen += k;
        if (k <= threshold) continue;
        for (std::uint64_t i = 0; i < k; ++i) {
          if (item_evictable(items.get(i))) {
            candidates.push_back(b);
            break;
          }
        }
      }
      if (candidates.empty()) continue;
      if (!claimed) {
        auto claim = co_await claim_store_for_maintenance(store, true);
        if (!claim) {
          VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Eviction could not claim the store: " + claim.error().display());
          break;
        }
        if (claim->kind == MaintenanceClaim::Kind::InUse) {
          VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Eviction deferred: the store is in use");
          break;
        }
        guard = std::move(claim->guard);
        claimed = true;
        if (progress) progress->begin(capacity);
      }
      groups += 1;
      buckets += candidates.size();
      for (const auto b : candidates) {
        const auto m = co_await evict_from_bucket(group, b, threshold);
        evicted += m;
        if (m > 0 && progress) progress->advance(m);
      }
      candidates.clear();
    }
  }

  if (claimed && progress) progress->finish(evicted);
  if (evicted > 0)
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget,
               "Evicted " + std::to_string(evicted) + " of " + std::to_string(seen) + " fragments from " +
                   std::to_string(buckets) + " buckets across " + std::to_string(groups) + " groups");
  guard.reset();
  permit.reset();
  metrics::record_operation_duration(store->upkeep_state().metrics, start, "evict", true);

  if (store->defer_eviction_commits() && store->persist_evictable() && store->directory() && !commit_now &&
      !store->compaction_state().held()) {
    schedule_spread_commits(store, evicted);
  } else if (evicted > 0) {
    // A failed commit leaves the buckets dirty for a later one.
    const std::uint8_t write_now = commit_now ? 1 : 0;
    auto flushed = co_await store->flush_store(write_now, 0);
    if (!flushed)
      VOSSEL_LOG(base::kLogWarn, kStoreLogTarget, "Committing evicted buckets failed: " + flushed.error().display());
  }
  co_return evicted;
}

}  // namespace vossel::store
