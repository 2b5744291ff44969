/*
 * Checks the conversion on fixed instants around the epoch and brackets the real-time reading
 * between two conversions of the same clock.
 */
#include "vossel/records/clock.hpp"

#include <gtest/gtest.h>

namespace vossel::records {
namespace {

using std::chrono::system_clock;

TEST(Clock, MillisSinceTheEpochDropSubMillisecondParts) {
  struct Case {
    // Given in the clock's own tick, so each case is first cut to what the platform's clock can
    // hold.
    system_clock::duration since_epoch;
    std::int64_t expected;
  };
  using namespace std::chrono;
  // 999,999,999 ns must give 999 and not round up to 1000; -1,000 ns must give -1, where
  // truncating towards zero would give 0.
  const Case cases[] = {
      {duration_cast<system_clock::duration>(nanoseconds(0)), 0},
      {duration_cast<system_clock::duration>(milliseconds(999)), 999},
      {duration_cast<system_clock::duration>(nanoseconds(999'999'999)), 999},
      {duration_cast<system_clock::duration>(nanoseconds(1'000'000)), 1},
      {duration_cast<system_clock::duration>(seconds(86'400) + milliseconds(5)), 86'400'005},
      // 2000-01-01 00:00:00.123 UTC.
      {duration_cast<system_clock::duration>(seconds(946'684'800) + milliseconds(123)), 946'684'800'123},
      // Before 1970 the value keeps counting down.
      {duration_cast<system_clock::duration>(nanoseconds(-1'000)), -1},
      {duration_cast<system_clock::duration>(milliseconds(-1500)), -1500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_millis_from(system_clock::time_point(c.since_epoch)), c.expected) << c.expected;
  }
}

TEST(Clock, CurrentTimeReadsTheRealTimeClock) {
  const std::int64_t before = unix_millis_from(system_clock::now());
  const std::int64_t now = current_time_unix_millis();
  const std::int64_t after = unix_millis_from(system_clock::now());
  // Holds as long as the system clock is not set back between the readings.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000'000);  // later than September 2020
}

}  // namespace
}  // namespace vossel::records
