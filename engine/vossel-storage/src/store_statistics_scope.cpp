/*
 * Reports how far the engine statistics moved between two snapshots, one taken when the scope
 * object is built and one when it reports.
 */
#include "vossel/storage/store_statistics_scope.hpp"

#include "vossel/storage/execution_context.hpp"

namespace vossel::storage {

CallStatisticsEvent store_statistics_delta(const CallStatisticsSnapshot& before, const CallStatisticsSnapshot& after) {
  return CallStatisticsEvent{statistics_difference(before, after)};
}

void report_store_statistics_delta(const CallStatisticsSnapshot& baseline) {
  // Without an execution context no event is made and the second snapshot is not taken.
  if (!try_current_execution_context()) return;
  emit_engine_event(make_engine_event(kCallStatisticsEvent, store_statistics_delta(baseline, engine_statistics().snapshot())));
}

StoreStatisticsScope::StoreStatisticsScope() : baseline_(engine_statistics().snapshot()) {}

StoreStatisticsScope::~StoreStatisticsScope() { report(); }

void StoreStatisticsScope::report() {
  // Keeps an explicit report, a discard and the destructor to one event at most.
  if (ended_) return;
  ended_ = true;
  report_store_statistics_delta(baseline_);
}

void StoreStatisticsScope::discard() { ended_ = true; }

}  // namespace vossel::storage
