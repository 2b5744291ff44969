/*
 * Checks the store's instruments by recording through the public functions and reading the
 * aggregates back from a provider. The fixture installs a fresh provider and a capturing log sink
 * before each test and puts the earlier ones back afterwards, because both are process-wide. The
 * tests cover registration order, duration rounding, attribute sets and the no-op behaviour when
 * the provider slot is poisoned or empty.
 */
#include "vossel/metrics/immutable_store_metrics.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/log_sink.hpp"

namespace vossel::metrics {
namespace {

using namespace std::chrono_literals;

// Captured log lines; lock: g_log_mutex.
std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;

// Joins level, target and message with spaces, so a test can compare a whole log line with one
// string. The text is copied by its given length, since the pointers need not stay valid after the
// call.
void capture_sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                  std::size_t message_len) {
  std::lock_guard lock(g_log_mutex);
  g_log_lines.push_back(std::to_string(level) + " " + std::string(target, target_len) + " " +
                        std::string(message, message_len));
}

class ImmutableStoreMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<MeterProvider>();
    previous_ = set_global_meter_provider(provider_);
    previous_sink_ = base::install_vossel_log_sink(&capture_sink);
    previous_level_ = base::max_log_level();
    // The limit is opened to trace so that the level setting does not hide lines a test counts.
    base::set_max_log_level(base::kLogTrace);
    std::lock_guard lock(g_log_mutex);
    // The vector is global and outlives each fixture, so lines from an earlier test must go.
    g_log_lines.clear();
  }
  void TearDown() override {
    // Installing a provider also clears the poisoned mark, so a test that stops half-way does not
    // leave the slot refused for the next one.
    set_global_meter_provider(previous_);
    base::install_vossel_log_sink(previous_sink_);
    base::set_max_log_level(previous_level_);
  }

  // Adds the meter prefix, since instruments are stored under their full names. A missing one
  // fails the test but returns an empty snapshot, so callers assert the number of points before
  // they index into them.
  InstrumentSnapshot instrument(std::string_view short_name) {
    const std::string name = std::string(kImmutableStoreMeterName) + "." + std::string(short_name);
    auto found = provider_->find(kImmutableStoreMeterName, name);
    EXPECT_TRUE(found.has_value()) << name;
    return found.value_or(InstrumentSnapshot{});
  }

  // The fixture keeps its own reference, so the provider can still be inspected while the slot is
  // poisoned or empty.
  std::shared_ptr<MeterProvider> provider_;
  std::shared_ptr<MeterProvider> previous_;
  base::VosselLogSink previous_sink_ = nullptr;
  std::uint32_t previous_level_ = base::kLogOff;
};

TEST_F(ImmutableStoreMetricsTest, RegistersTheEightInstrumentsInOrder) {
  ImmutableStoreMetrics metrics = register_immutable_store_metrics();
  const std::vector<std::pair<std::string, InstrumentKind>> expected = {
      {"kvt.store.immutable.local.operation_duration", InstrumentKind::kF64Histogram},
      {"kvt.store.immutable.local.compaction_target_size", InstrumentKind::kU64Gauge},
      {"kvt.store.immutable.local.compaction_total_size", InstrumentKind::kU64Gauge},
      {"kvt.store.immutable.local.compaction_group_target_size", InstrumentKind::kU64Gauge},
      {"kvt.store.immutable.local.compaction_group_evicted_count", InstrumentKind::kU64Counter},
      {"kvt.store.immutable.local.compaction_group_evicted_size", InstrumentKind::kU64Gauge},
      {"kvt.store.immutable.local.compaction_group_final_total_size", InstrumentKind::kU64Gauge},
      {"kvt.store.immutable.local.compaction_final_size", InstrumentKind::kU64Gauge},
  };
  const auto all = provider_->snapshot();
  // Must be an assertion that stops the test, because the loop below indexes `all` by the expected
  // size.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all[i].meter, "kvt.store.immutable.local");
    EXPECT_EQ(all[i].name, expected[i].first);
    EXPECT_EQ(all[i].kind, expected[i].second) << expected[i].first;
  }
  const auto duration = instrument("operation_duration");
  EXPECT_EQ(duration.unit, "milliseconds");
  EXPECT_EQ(duration.boundaries, (std::vector<double>{10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000,
                                                       15000, 20000, 30000, 60000}));
  EXPECT_TRUE(metrics.compaction_final_size.enabled());
  EXPECT_TRUE(metrics.compaction_group_evicted_count.enabled());
}

TEST_F(ImmutableStoreMetricsTest, OperationDurationCutsSubMillisecondParts) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    double expected;
  };
  // The cases sit around the cut: 999999 ns is one nanosecond short of a millisecond and gives 0,
  // and the same remainder on top of 2 s leaves 2000.
  const Case cases[] = {
      {1500ms, 1500.0}, {2s + 999999ns, 2000.0}, {0ns, 0.0}, {999999ns, 0.0}, {61s + 1ms + 1ns, 61001.0},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_milliseconds(c.elapsed), c.expected) << c.elapsed.count();

  ImmutableStoreMetrics metrics = register_immutable_store_metrics();
  record_operation_elapsed(metrics, 1500ms, "obliterate", true);
  // Context and success both differ from the first recording, so this makes a second point; points
  // keep the order of first recording.
  record_operation_elapsed(metrics, 2s + 999999ns, "evict", false);
  const auto duration = instrument("operation_duration");
  ASSERT_EQ(duration.points.size(), 2u);
  const std::vector<KeyValue> obliterate_attrs = {{"store", std::string("local")},
                                                  {"context", std::string("obliterate")},
                                                  {"success", true}};
  EXPECT_EQ(duration.points[0].attributes, obliterate_attrs);
  EXPECT_EQ(duration.points[0].last, 1500.0);
  EXPECT_EQ(duration.points[0].count, 1u);
  // 1500 lies in (1200, 2000], the tenth bucket.
  EXPECT_EQ(duration.points[0].bucket_counts.size(), 17u);
  EXPECT_EQ(duration.points[0].bucket_counts[9], 1u);
  EXPECT_EQ(duration.points[1].last, 2000.0);
  EXPECT_EQ(duration.points[1].attributes[1], (KeyValue{"context", std::string("evict")}));
  EXPECT_EQ(duration.points[1].attributes[2], (KeyValue{"success", false}));
  // Exactly on a boundary stays in that bucket.
  EXPECT_EQ(duration.points[1].bucket_counts[9], 1u);
}

TEST_F(ImmutableStoreMetricsTest, RecordDurationFromStartTime) {
  ImmutableStoreMetrics metrics = register_immutable_store_metrics();
  // The start is set 3 s in the past instead of sleeping. The clock is read again inside the call,
  // so the result can be more than 3000 but not less.
  record_operation_duration(metrics, std::chrono::steady_clock::now() - 3s, "compact", true);
  const auto duration = instrument("operation_duration");
  ASSERT_EQ(duration.points.size(), 1u);
  EXPECT_GE(duration.points[0].last, 3000.0);
}

TEST_F(ImmutableStoreMetricsTest, GaugesAndCounterCarryTheStoreAttribute) {
  ImmutableStoreMetrics metrics = register_immutable_store_metrics();
  // The gauge keeps the last value, 7, while the counter adds 3 + 4 = 7: equal results from
  // different rules. The counter's recording count of 2 shows that both additions arrived.
  metrics.compaction_total_size.record(10, store_attributes());
  metrics.compaction_total_size.record(7, store_attributes());
  metrics.compaction_group_evicted_count.add(3, store_attributes());
  metrics.compaction_group_evicted_count.add(4, store_attributes());
  const std::vector<KeyValue> store = {{"store", std::string("local")}};

  const auto total = instrument("compaction_total_size");
  ASSERT_EQ(total.points.size(), 1u);
  EXPECT_EQ(total.points[0].attributes, store);
  EXPECT_EQ(total.points[0].value, 7u);
  const auto evicted = instrument("compaction_group_evicted_count");
  ASSERT_EQ(evicted.points.size(), 1u);
  EXPECT_EQ(evicted.points[0].value, 7u);
  EXPECT_EQ(evicted.points[0].count, 2u);
  // Equal addresses from two calls show that the set is built once and shared.
  EXPECT_EQ(store_attributes().data(), store_attributes().data());
}

TEST_F(ImmutableStoreMetricsTest, PoisonedOrAbsentProviderGivesNoopMeter) {
  for (const bool poison : {true, false}) {
    {
      // The lock must end with this block: capture_sink takes the same non-recursive mutex, so
      // holding it during the calls below would deadlock as soon as one of them logs.
      std::lock_guard lock(g_log_mutex);
      g_log_lines.clear();
    }
    if (poison) {
      poison_global_meter_provider();
    } else {
      set_global_meter_provider(nullptr);
    }
    Meter meter = immutable_store_meter();
    EXPECT_TRUE(meter.is_noop());
    ImmutableStoreMetrics metrics = register_immutable_store_metrics();
    EXPECT_FALSE(metrics.operation_duration.enabled());
    EXPECT_FALSE(metrics.compaction_group_evicted_count.enabled());
    record_operation_elapsed(metrics, 1s, "evict", true);  // records nothing, never fails
    metrics.compaction_final_size.record(5, store_attributes());
    // The fixture's provider is still alive here, so an empty snapshot proves that no instrument
    // was created on it behind the no-op handles.
    EXPECT_TRUE(provider_->snapshot().empty());
    std::lock_guard lock(g_log_mutex);
    // One line per meter request: the explicit one plus one per instrument.
    const std::size_t expected = poison ? 9u : 0u;
    EXPECT_EQ(g_log_lines.size(), expected);
    for (const auto& line : g_log_lines) {
      EXPECT_EQ(line, "4 vossel_telemetry::metrics Failed to obtain read lock for meter provider, returning a no-op one");
    }
    // Puts the provider back for the next pass and for the check after the loop.
    set_global_meter_provider(provider_);
  }
  // A new provider clears the poisoned mark.
  EXPECT_FALSE(immutable_store_meter().is_noop());
}

}  // namespace
}  // namespace vossel::metrics
