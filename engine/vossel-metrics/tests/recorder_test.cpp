/*
 * Tests the recorder on its own: each test that needs a provider builds a local one, so the
 * process-wide slot plays no part. Values go in through instrument handles and come back through
 * the provider's find.
 */
#include "vossel/metrics/recorder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vossel::metrics {
namespace {

TEST(MeterRecorder, HistogramBucketsFollowUpperBoundaries) {
  MeterProvider provider;
  auto h = provider.meter("m").f64_histogram("h", "ms", {10, 30, 50});
  struct Case {
    double value;
    std::size_t bucket;
  };
  // Values sit on and just past each boundary: 10 stays in bucket 0 and 10.5 moves to bucket 1.
  // Three boundaries make four buckets, so 50.1 and 1e9 share index 3.
  const Case cases[] = {{-1, 0}, {0, 0}, {10, 0}, {10.5, 1}, {30, 1}, {49.9, 2}, {50, 2}, {50.1, 3}, {1e9, 3}};
  for (const auto& c : cases) h.record(c.value);
  const auto snap = provider.find("m", "h");
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->points.size(), 1u);
  const DataPoint& p = snap->points[0];
  std::vector<std::uint64_t> expected(4, 0);
  double sum = 0;
  for (const auto& c : cases) {
    ++expected[c.bucket];
    sum += c.value;
  }
  EXPECT_EQ(p.bucket_counts, expected);
  EXPECT_EQ(p.count, std::size(cases));
  EXPECT_DOUBLE_EQ(p.sum, sum);
  // The smallest value is negative and the cases start with it, so this also holds the first
  // recording to seeding the minimum.
  EXPECT_EQ(p.min, -1);
  EXPECT_EQ(p.max, 1e9);
  EXPECT_EQ(p.last, 1e9);
}

TEST(MeterRecorder, SameNameSharesStateAndOtherKindIsNoop) {
  MeterProvider provider;
  Meter a = provider.meter("m");
  Meter b = provider.meter("m");
  EXPECT_EQ(a.name(), "m");
  // These handles are temporaries, yet the total lasts because the meter owns the state: 2 + 3
  // gives 5.
  a.u64_counter("c").add(2);
  b.u64_counter("c").add(3);
  // The name already belongs to a counter, so other kinds get disabled handles and the counter's
  // total is untouched.
  EXPECT_FALSE(b.u64_gauge("c").enabled());
  EXPECT_FALSE(b.f64_histogram("c", "", {}).enabled());
  const auto snap = provider.find("m", "c");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->points.at(0).value, 5u);
  EXPECT_FALSE(provider.find("m", "missing").has_value());
  EXPECT_FALSE(provider.find("other", "c").has_value());
  // Unsorted boundaries with a repeat are normalised.
  provider.meter("m").f64_histogram("h", "", {5, 1, 5, 3});
  EXPECT_EQ(provider.find("m", "h")->boundaries, (std::vector<double>{1, 3, 5}));
}

TEST(MeterRecorder, AttributeSetsAreKeptApart) {
  MeterProvider provider;
  auto g = provider.meter("m").u64_gauge("g", "bytes");
  const KeyValue x[] = {{"k", std::string("x")}};
  const KeyValue y[] = {{"k", std::string("y")}};
  // The first and third recordings share a set, so point 0 ends at 3 and point 1 keeps 2.
  g.record(1, x);
  g.record(2, y);
  g.record(3, x);
  const auto snap = provider.find("m", "g");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->unit, "bytes");
  ASSERT_EQ(snap->points.size(), 2u);
  EXPECT_EQ(snap->points[0].value, 3u);
  EXPECT_EQ(snap->points[1].value, 2u);
}

TEST(MeterRecorder, ConcurrentRecordingLosesNothing) {
  MeterProvider provider;
  auto c = provider.meter("m").u64_counter("c");
  auto h = provider.meter("m").f64_histogram("h", "", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.add(1);
        h.record(0.5);
      }
    });
  }
  // Joining comes before the reads, so all 4 * 1000 recordings are in; the threads also use `c`
  // and `h` by reference and must end before those do.
  for (auto& t : threads) t.join();
  EXPECT_EQ(provider.find("m", "c")->points.at(0).value, 4000u);
  EXPECT_EQ(provider.find("m", "h")->points.at(0).bucket_counts.at(0), 4000u);
}

// Covers both routes to a handle without state: one made by the no-op meter and one
// default-constructed.
TEST(MeterRecorder, NoopHandlesRecordNothing) {
  Meter noop = Meter::noop();
  EXPECT_TRUE(noop.is_noop());
  EXPECT_EQ(noop.name(), "");
  auto h = noop.f64_histogram("h", "", {1});
  auto g = noop.u64_gauge("g");
  auto c = noop.u64_counter("c");
  h.record(1);
  g.record(1);
  c.add(1);
  EXPECT_FALSE(h.enabled() || g.enabled() || c.enabled());
  EXPECT_FALSE(F64Histogram().enabled());
}

}  // namespace
}  // namespace vossel::metrics
