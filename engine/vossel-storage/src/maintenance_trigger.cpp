/*
 * Adds up written bytes and starts maintenance when the total passes a threshold; a threshold of
 * zero turns this off.
 */
#include "vossel/storage/maintenance_trigger.hpp"

#include <utility>

namespace vossel::storage {

void start_store_maintenance(std::shared_ptr<MaintenanceState> state, bool size_triggered) {
  if (!state || !state->start_run) return;
  // Bound before the call, because the call moves state away.
  auto& start_run = state->start_run;
  start_run(std::move(state), size_triggered);
}

void note_written_bytes(const std::shared_ptr<MaintenanceState>& state, std::uint64_t bytes) {
  MaintenanceTrigger& trigger = state->compaction;
  const std::uint64_t threshold = trigger.threshold.load();
  if (bytes == 0 || threshold == 0) return;
  const std::uint64_t total = trigger.pending_bytes.fetch_add(bytes) + bytes;
  // Reaching the threshold is not enough: with 100, a total of 100 returns and 101 goes on.
  if (total <= threshold) return;
  std::uint8_t expected = 0;
  // Several writers may cross the threshold together; the flag lets one through.
  if (!trigger.started.compare_exchange_strong(expected, 1)) return;
  start_store_maintenance(state, true);
}

}  // namespace vossel::storage
