#pragma once
// Working state of a store's compactor (hold count, freed bytes, the metric
// instruments), held by the store and made by `make_compaction_state`.
//
// Thread-safe: counters are atomics; `mutex` guards the test hooks, and is
// never held across an await.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vossel/metrics/immutable_store_metrics.hpp"
#include "vossel/store/maintenance_progress.hpp"  // CompactionProgress, for the state's users

namespace vossel::store {

struct CompactionState {
  // While non-zero no step starts and running group tasks stop at their next
  // check. Raised and lowered by quiescing; read with plain loads.
  std::atomic<std::uint64_t> hold_count{0};
  // Bytes reclaimed by the current step; zeroed when a batch starts.
  std::atomic<std::uint64_t> freed_bytes{0};
  // The store's instruments on "kvt.store.immutable.local".
  metrics::ImmutableStoreMetrics metrics;

  std::mutex mutex;
  // Tests stop a group at a chosen packfile through this: called with the
  // group and the packfile before each candidate is compacted.
  std::function<void(std::uint8_t group, std::uint32_t packfile)> before_packfile;
  // Tests look at a bucket's locks through this: called with the group and
  // the bucket while compaction holds what it writes the bucket file under.
  std::function<void(std::uint8_t group, std::uint32_t bucket)> before_bucket_write;

  bool held() const { return hold_count.load(std::memory_order_relaxed) != 0; }
};

// Takes the store's instruments, which the store registers once for both
// states.
std::shared_ptr<CompactionState> make_compaction_state(metrics::ImmutableStoreMetrics instruments);

}  // namespace vossel::store
