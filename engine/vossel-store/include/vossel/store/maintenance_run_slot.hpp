#pragma once
// Where a store's maintenance runs start from, installed once after the store
// is open.
//
// The store's maintenance record is shared with its packstores (and, through
// an opening that joins a live store, with other callers) from the moment the
// store is built, so the record's `start_run` is set at construction to
// forward here and never changes afterwards; the run itself is installed
// later under this slot's own lock. A start asked for before the install is
// remembered and made by the install, so a write that crosses a threshold
// early is not lost (the record's started flags let it ask only once).

#include <functional>
#include <memory>
#include <mutex>

#include "vossel/storage/maintenance_state.hpp"

namespace vossel::store {

using MaintenanceRun = std::function<void(std::shared_ptr<storage::MaintenanceState> state, bool size_triggered)>;

class MaintenanceRunSlot {
 public:
  // Hands the start to the installed run; without one, remembers it.
  void start(std::shared_ptr<storage::MaintenanceState> state, bool size_triggered);
  // Installs `run` unless a run is installed already (then false, and `run`
  // is dropped); then makes the starts remembered so far with `state`.
  bool install(MaintenanceRun run, const std::shared_ptr<storage::MaintenanceState>& state);
  bool installed() const;

 private:
  mutable std::mutex lock_;
  MaintenanceRun run_;          // guarded by lock_; set once
  bool installed_ = false;      // guarded by lock_
  bool pending_size_ = false;   // guarded by lock_: a size-triggered start came before the install
  bool pending_other_ = false;  // guarded by lock_: any other start came before the install
};

}  // namespace vossel::store
