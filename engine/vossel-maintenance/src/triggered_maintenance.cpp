/*
 * Turns written amounts and explicit starts into one-off eviction or compaction runs. Accounting
 * adds to a trigger's counters, and the first call to pass a threshold goes on to the start
 * function, which picks one target, asks the process-wide hook for a sink and spawns a detached
 * coroutine. That coroutine locks the weakly held store, evicts or steps through compaction, then
 * lets go of store and sink. The two installers at the end wire the same start function into a
 * maintenance state or a local store as a callback.
 */
#include <mutex>
#include <string>
#include <utility>

#include "maintenance_support.hpp"
#include "vossel/maintenance/store_maintenance.hpp"
#include "vossel/store/local_immutable_store.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::maintenance {

namespace {

// The process-wide progress hook. Lock: `mutex` over `hook`.
struct ProgressHook {
  std::mutex mutex;
  std::function<ProgressSink()> hook;
};

// The local static is built on first use, and the language makes that construction thread-safe.
ProgressHook& progress_hook() {
  static ProgressHook instance;
  return instance;
}

ProgressSink progress_sink_from_hook() {
  std::function<ProgressSink()> hook;
  {
    std::lock_guard lock(progress_hook().mutex);
    hook = progress_hook().hook;
  }
  // Called outside the lock: the hook may itself replace the hook.
  return hook ? hook() : ProgressSink();
}

}  // namespace

// Affects only runs started later, since each run takes its sink at the start; an empty function
// leaves later runs without one.
void set_maintenance_progress_hook(std::function<ProgressSink()> hook) {
  std::lock_guard lock(progress_hook().mutex);
  progress_hook().hook = std::move(hook);
}

void account_maintenance_amount(const std::shared_ptr<MaintenanceTrigger>& trigger, MaintenanceKind kind,
                                std::uint64_t amount) {
  if (!trigger || amount == 0) return;
  const bool eviction = kind == MaintenanceKind::Eviction;
  const std::uint64_t threshold = eviction ? trigger->eviction_threshold : trigger->compaction_threshold;
  if (threshold == 0) return;
  auto& counter = eviction ? trigger->eviction_amount : trigger->compaction_amount;
  auto& started = eviction ? trigger->eviction_started : trigger->compaction_started;
  // fetch_add returns the old value, so the amount is added again to get this call's total. With a
  // threshold of 100, a total of 100 returns below and 101 goes on.
  const std::uint64_t total = counter.fetch_add(amount, std::memory_order_acq_rel) + amount;
  if (total <= threshold) return;
  // Several writers may cross the threshold together; the exchange lets one through.
  if (started.exchange(true, std::memory_order_acq_rel)) return;
  start_triggered_maintenance(trigger, kind);
}

// Does not look at the started flags, so each direct call may start another run.
void start_triggered_maintenance(std::shared_ptr<MaintenanceTrigger> trigger, MaintenanceKind kind) {
  if (!trigger || trigger->disabled.load(std::memory_order_acquire) != 0) return;
  if (trigger->store.expired()) return;
  const bool eviction = kind == MaintenanceKind::Eviction;
  const std::uint64_t eviction_target = eviction ? trigger->eviction_threshold : 0;
  // The target of the other kind stays 0, which makes the run skip that half.
  const std::uint64_t compaction_target = eviction ? 0 : trigger->compaction_threshold;
  ProgressSink sink = progress_sink_from_hook();
  WeakStore weak = trigger->store;
  detail::spawn_detached(
      run_triggered_maintenance(std::move(weak), eviction_target, compaction_target, trigger->flag, std::move(sink)));
  trigger.reset();
}

asio::awaitable<void> run_triggered_maintenance(WeakStore weak, std::uint64_t eviction_target,
                                                std::uint64_t compaction_target, bool flag, ProgressSink progress) {
  // Held for the whole run, so a store dropped elsewhere meanwhile lives until the run ends.
  StoreRef store = weak.lock();
  if (!store) co_return;
  if (eviction_target != 0) {
    co_await detail::evict_pass(store, eviction_target, flag, progress.eviction);
    detail::log_info("Store evictor done");
  }
  if (compaction_target != 0) {
    // Read once; later steps go on from what the previous step returned, so stores that save no
    // point also advance.
    std::optional<std::uint64_t> point = co_await detail::saved_resume_point(store);
    for (;;) {
      auto step = co_await compact_step(store, compaction_target, point, flag, progress.compaction);
      if (!step) {
        detail::log_error("Store compactor failed: " + step.error().display());
        break;
      }
      // A step without an error but also without a point means the pass is complete.
      if (!step->has_value()) {
        detail::log_info("Store compactor finished");
        break;
      }
      point = **step;
      detail::log_info("Store compactor completed a step, now at " + std::to_string(*point));
    }
    detail::log_info("Store compactor done");
  }
  store.reset();
  progress = ProgressSink();
}

void install_triggered_maintenance(storage::MaintenanceState& state, std::shared_ptr<MaintenanceTrigger> trigger) {
  state.start_run = [trigger = std::move(trigger)](std::shared_ptr<storage::MaintenanceState>,
                                                   bool size_triggered) {
    start_triggered_maintenance(trigger,
                                size_triggered ? MaintenanceKind::Compaction : MaintenanceKind::Eviction);
  };
}

bool arm_triggered_maintenance(const StoreRef& store) {
  auto local = std::dynamic_pointer_cast<store::LocalImmutableStore>(store);
  if (!local) return false;
  const storage::MaintenanceState& record = *local->maintenance();
  auto trigger = std::make_shared<MaintenanceTrigger>();
  trigger->eviction_threshold = record.eviction.threshold.load(std::memory_order_acquire);
  trigger->compaction_threshold = record.compaction.threshold.load(std::memory_order_acquire);
  if (trigger->eviction_threshold == 0 && trigger->compaction_threshold == 0) return false;
  trigger->flag = record.in_progress.load(std::memory_order_acquire);
  // Held weakly, so the callback given to the store below does not keep that store alive.
  trigger->store = store;
  return local->install_maintenance_run([trigger = std::move(trigger)](std::shared_ptr<storage::MaintenanceState>,
                                                                        bool size_triggered) {
    start_triggered_maintenance(trigger, size_triggered ? MaintenanceKind::Compaction : MaintenanceKind::Eviction);
  });
}

}  // namespace vossel::maintenance
