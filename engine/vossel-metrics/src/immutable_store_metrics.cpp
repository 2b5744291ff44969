/*
 * Connects the local immutable store to the recorder: it asks the process-wide provider for the
 * store's meter, builds the store's instruments on it and turns operation timings into histogram
 * points. Registration comes first, and its result is passed to the record functions. The handles
 * stay bound to whatever provider was installed at that moment, so one installed later does not
 * reach them. Both ways of recording a duration end in the same function, which returns early when
 * the histogram handle is a no-op.
 */
#include "vossel/metrics/immutable_store_metrics.hpp"

#include <array>
#include <string>

#include "vossel/base/log_sink.hpp"

namespace vossel::metrics {

namespace {

constexpr std::string_view kMetricsLogTarget = "vossel_telemetry::metrics";

std::string instrument_name(const Meter& meter, std::string_view short_name) {
  // The no-op meter has no name; its instruments are never looked up by name.
  std::string name(meter.is_noop() ? kImmutableStoreMeterName : meter.name());
  name += '.';
  name += short_name;
  return name;
}

U64Gauge make_gauge(std::string_view short_name) {
  Meter meter = immutable_store_meter();
  return meter.u64_gauge(instrument_name(meter, short_name));
}

}  // namespace

Meter immutable_store_meter() {
  ProviderLookup outcome = ProviderLookup::kFound;
  Meter meter = global_meter(kImmutableStoreMeterName, &outcome);
  // Registration comes through here once per instrument, so a poisoned slot logs a line for each
  // of them.
  if (outcome == ProviderLookup::kPoisoned) {
    VOSSEL_LOG(base::kLogError, kMetricsLogTarget,
               "Failed to obtain read lock for meter provider, returning a no-op one");
  }
  return meter;
}

// Creation order is the order in which a snapshot lists the instruments, so moving these
// statements changes what readers see.
ImmutableStoreMetrics register_immutable_store_metrics() {
  ImmutableStoreMetrics m;
  {
    Meter meter = immutable_store_meter();
    std::vector<double> boundaries(std::begin(kOperationDurationBoundaries), std::end(kOperationDurationBoundaries));
    m.operation_duration =
        meter.f64_histogram(instrument_name(meter, "operation_duration"), "milliseconds", std::move(boundaries));
  }
  m.compaction_target_size = make_gauge("compaction_target_size");
  m.compaction_total_size = make_gauge("compaction_total_size");
  m.compaction_group_target_size = make_gauge("compaction_group_target_size");
  {
    Meter meter = immutable_store_meter();
    m.compaction_group_evicted_count = meter.u64_counter(instrument_name(meter, "compaction_group_evicted_count"));
  }
  m.compaction_group_evicted_size = make_gauge("compaction_group_evicted_size");
  m.compaction_group_final_total_size = make_gauge("compaction_group_final_total_size");
  m.compaction_final_size = make_gauge("compaction_final_size");
  return m;
}

std::span<const KeyValue> store_attributes() {
  // Built once under the static-initialisation guard and shared by every store.
  static const std::array<KeyValue, 1> kStore = {KeyValue{"store", std::string("local")}};
  return kStore;
}

double duration_milliseconds(std::chrono::nanoseconds elapsed) {
  // A negative span would become a huge number in the unsigned casts below, so it is recorded as
  // zero.
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto sub_nanos = (elapsed - whole_seconds).count();
  // For 61 s + 1 ms + 1 ns this gives 61 * 1000 + 1000001 / 1000000 = 61001.
  const std::uint64_t ms = static_cast<std::uint64_t>(whole_seconds.count()) * 1000u +
                           static_cast<std::uint64_t>(sub_nanos) / 1000000u;
  return static_cast<double>(ms);
}

void record_operation_elapsed(const ImmutableStoreMetrics& metrics, std::chrono::nanoseconds elapsed,
                              std::string_view context, bool success) {
  if (!metrics.operation_duration.enabled()) return;
  // The recorder compares attributes position by position, so this order must stay the same for
  // recordings to land in the same point.
  const std::array<KeyValue, 3> attributes = {store_attributes()[0], KeyValue{"context", std::string(context)},
                                              KeyValue{"success", success}};
  metrics.operation_duration.record(duration_milliseconds(elapsed), attributes);
}

void record_operation_duration(const ImmutableStoreMetrics& metrics, std::chrono::steady_clock::time_point start,
                               std::string_view context, bool success) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  record_operation_elapsed(metrics, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), context, success);
}

}  // namespace vossel::metrics
