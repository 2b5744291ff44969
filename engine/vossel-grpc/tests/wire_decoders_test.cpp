#include "wire_decoders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vossel::grpc::wire {
namespace {

// A lock time before 1970 or past what milliseconds hold is kept in range,
// not wrapped to a wrong time.
TEST(WireDecoders, LockTimesOutOfRangeAreHeldAtTheirBounds) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::uint64_t ms;
  } cases[] = {
      {12, 345000000, 12345},
      {-5, 0, 0},
      {-1, 999999999, 0},
      {3, -7, 3000},
      {std::numeric_limits<std::int64_t>::max(), 0,
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000 - 1) * 1000},
  };
  for (const Case& c : cases) {
    google::protobuf::RepeatedPtrField<::kvt::lock::Lock> locks;
    auto* lock = locks.Add();
    lock->mutable_locked_at()->set_seconds(c.seconds);
    lock->mutable_locked_at()->set_nanos(c.nanos);
    const auto entries = entries_of(locks);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].locked_at_ms, c.ms) << c.seconds << " " << c.nanos;
  }
}

}  // namespace
}  // namespace vossel::grpc::wire
