/*
 * Takes a snapshot of the engine's call statistics at construction and emits the difference as one
 * event when report is called or the scope ends, whichever comes first.
 */
#include "vossel/interface/store_statistics_scope.hpp"

#include "vossel/storage/execution_context.hpp"

namespace vossel::interface {

storage::CallStatisticsEvent store_statistics_delta(const storage::CallStatisticsSnapshot& before,
                                                    const storage::CallStatisticsSnapshot& after) {
  return storage::CallStatisticsEvent{storage::statistics_difference(before, after)};
}

StoreStatisticsScope::StoreStatisticsScope() : baseline_(storage::engine_statistics().snapshot()) {}

StoreStatisticsScope::~StoreStatisticsScope() { report(); }

void StoreStatisticsScope::report() {
  if (reported_) return;
  // Set before the context check, so a report made without a current context uses up the only one.
  reported_ = true;
  if (!storage::try_current_execution_context()) return;
  storage::emit_engine_event(storage::make_engine_event(
      storage::kCallStatisticsEvent, store_statistics_delta(baseline_, storage::engine_statistics().snapshot())));
}

}  // namespace vossel::interface
