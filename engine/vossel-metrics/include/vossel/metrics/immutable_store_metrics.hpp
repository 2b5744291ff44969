#pragma once
// The local immutable store's instruments on the meter
// "kvt.store.immutable.local". The store creates them once when it opens and
// shares them with every task; recording takes no store lock.

#include <chrono>
#include <span>
#include <string_view>

#include "vossel/metrics/recorder.hpp"

namespace vossel::metrics {

inline constexpr std::string_view kImmutableStoreMeterName = "kvt.store.immutable.local";

// Upper bucket boundaries of "operation_duration", in milliseconds.
inline constexpr double kOperationDurationBoundaries[16] = {10,   30,   50,    100,   200,   300,   400,   500,
                                                            1200, 2000, 5000,  10000, 15000, 20000, 30000, 60000};

// The eight instruments in their fixed order. Full names are the meter name,
// ".", then the short name in the comment.
struct ImmutableStoreMetrics {
  F64Histogram operation_duration;           // "operation_duration", unit "milliseconds"
  U64Gauge compaction_target_size;           // "compaction_target_size", bytes
  U64Gauge compaction_total_size;            // "compaction_total_size", bytes
  U64Gauge compaction_group_target_size;     // "compaction_group_target_size", bytes
  U64Counter compaction_group_evicted_count; // "compaction_group_evicted_count", payloads
  U64Gauge compaction_group_evicted_size;    // "compaction_group_evicted_size", bytes
  U64Gauge compaction_group_final_total_size;// "compaction_group_final_total_size", bytes
  U64Gauge compaction_final_size;            // "compaction_final_size", bytes
};

// The meter "kvt.store.immutable.local" from the process-wide provider. When
// the provider slot is poisoned, logs at error (target
// "vossel_telemetry::metrics") and returns the no-op meter; an absent
// provider also gives the no-op meter (silently). Never fails.
Meter immutable_store_meter();

// Creates the eight instruments, each on a freshly obtained meter. Never fails.
ImmutableStoreMetrics register_immutable_store_metrics();

// The common attribute set {"store" = "local"}, built once per process.
// Only "operation_duration" carries it: the step gauges record with no
// attributes and the group instruments with "group" alone.
std::span<const KeyValue> store_attributes();

// Milliseconds of `elapsed` as recorded: whole seconds × 1000 plus whole
// milliseconds of the sub-second part (sub-millisecond parts are cut off).
double duration_milliseconds(std::chrono::nanoseconds elapsed);

// Records one operation on "operation_duration" with the attributes
// "store" = "local", "context" = `context` ("obliterate", "evict" or
// "compact") and "success".
void record_operation_duration(const ImmutableStoreMetrics& metrics, std::chrono::steady_clock::time_point start,
                               std::string_view context, bool success);

// The same with a measured duration (callers that timed the work themselves).
void record_operation_elapsed(const ImmutableStoreMetrics& metrics, std::chrono::nanoseconds elapsed,
                              std::string_view context, bool success);

}  // namespace vossel::metrics
