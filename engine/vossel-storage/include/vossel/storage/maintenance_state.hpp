#pragma once
// The store's maintenance state as far as the writers' byte accounting needs
// it: the size trigger, and the start of a maintenance run.
//
// Only these pieces are here so far. The store maintenance code (the evictor
// and compactor runs, their timers and the trigger record the immutable store
// creates when it opens) completes the state and installs the real run.
//
// Shared by every writer of a store through a std::shared_ptr (the store's
// maintenance record). Counters, thresholds and flags are atomics; `start_run`
// is set before the state is shared and not changed afterwards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vossel::store {
class ImmutableStorage;
}  // namespace vossel::store

namespace vossel::storage {

struct MaintenanceTrigger {
  std::atomic<std::uint64_t> pending_bytes{0};  // bytes written since the store was opened
  std::atomic<std::uint64_t> threshold{0};       // 0 switches the trigger off
  std::atomic<std::uint8_t> started{0};          // set once, 0 -> 1, by the writer that starts the run
};

struct MaintenanceState {
  // Bytes appended to the packstores against the compaction threshold.
  MaintenanceTrigger compaction;
  // Against the eviction threshold (a number of index entries); nothing
  // counts into it yet.
  MaintenanceTrigger eviction;
  std::atomic<bool> in_progress{false};
  // Starts one background run of the local store's maintenance; with
  // `size_triggered` the run is limited by the trigger's byte threshold. The
  // state passed in is the run's own reference. Empty: nothing runs.
  std::function<void(std::shared_ptr<MaintenanceState> state, bool size_triggered)> start_run;

  // The store this record belongs to, for the maintenance task; set once by
  // the store's opening (later calls change nothing). Lock: store_lock_.
  void set_store_once(std::weak_ptr<store::ImmutableStorage> owner) {
    std::lock_guard lk(store_lock_);
    if (store_set_) return;
    store_ = std::move(owner);
    store_set_ = true;
  }
  std::weak_ptr<store::ImmutableStorage> store() const {
    std::lock_guard lk(store_lock_);
    return store_;
  }

 private:
  mutable std::mutex store_lock_;
  bool store_set_ = false;
  std::weak_ptr<store::ImmutableStorage> store_;
};

// Starts a background maintenance run (see MaintenanceState::start_run). No result.
void start_store_maintenance(std::shared_ptr<MaintenanceState> state, bool size_triggered);

}  // namespace vossel::storage
