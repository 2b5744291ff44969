#include "vossel/store/maintenance_run_slot.hpp"

#include <utility>

namespace vossel::store {

void MaintenanceRunSlot::start(std::shared_ptr<storage::MaintenanceState> state, bool size_triggered) {
  MaintenanceRun run;
  {
    std::lock_guard hold(lock_);
    if (!installed_) {
      (size_triggered ? pending_size_ : pending_other_) = true;
      return;
    }
    run = run_;
  }
  // Called outside the lock: the run spawns work that may start again.
  if (run) run(std::move(state), size_triggered);
}

bool MaintenanceRunSlot::install(MaintenanceRun run, const std::shared_ptr<storage::MaintenanceState>& state) {
  bool size = false;
  bool other = false;
  {
    std::lock_guard hold(lock_);
    if (installed_) return false;
    run_ = std::move(run);
    installed_ = true;
    size = std::exchange(pending_size_, false);
    other = std::exchange(pending_other_, false);
    run = run_;
  }
  if (run && size) run(state, true);
  if (run && other) run(state, false);
  return true;
}

bool MaintenanceRunSlot::installed() const {
  std::lock_guard hold(lock_);
  return installed_;
}

}  // namespace vossel::store
