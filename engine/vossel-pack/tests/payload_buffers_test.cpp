#include "vossel/pack/payload_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vossel::pack {
namespace {

// The kept buffers are process-wide: each test works with counts relative to
// what it found.
TEST(PayloadBuffers, ReleasedSharedBufferIsKeptAndHandedOutAgain) {
  io::Bytes first = take_payload_buffer();
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), kPayloadBufferCapacity);
  first.assign({1, 2, 3});
  const std::uint8_t* storage = first.data();
  const std::size_t kept_before = kept_payload_buffer_count();
  {
    io::SharedBytes shared = share_payload_buffer(std::move(first));
    EXPECT_EQ(*shared, (io::Bytes{1, 2, 3}));
    io::SharedBytes second_holder = shared;
    shared.reset();
    EXPECT_EQ(kept_payload_buffer_count(), kept_before) << "kept only when the last holder lets go";
  }
  EXPECT_EQ(kept_payload_buffer_count(), kept_before + 1);
  io::Bytes again = take_payload_buffer();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(kept_payload_buffer_count(), kept_before);
}

// A buffer taken for a read holds exactly the bytes asked for. Shrinking
// writes nothing; only the part past the earlier length is zeroed.
TEST(PayloadBuffers, SizedTakeReusesAKeptBufferAndZeroesOnlyTheGrownPart) {
  give_back_payload_buffer(take_payload_buffer());  // at least one kept, taken next
  io::Bytes first = take_payload_buffer(8);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_GE(first.capacity(), kPayloadBufferCapacity);
  std::fill(first.begin(), first.end(), std::uint8_t{0xab});
  const std::uint8_t* storage = first.data();
  give_back_payload_buffer(std::move(first));
  io::Bytes smaller = take_payload_buffer(4);
  EXPECT_EQ(smaller.data(), storage);
  EXPECT_EQ(smaller, io::Bytes(4, 0xab));
  give_back_payload_buffer(std::move(smaller));
  io::Bytes larger = take_payload_buffer(12);
  EXPECT_EQ(larger.data(), storage);
  EXPECT_EQ(larger, (io::Bytes{0xab, 0xab, 0xab, 0xab, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// With nothing kept a read's buffer is only as large as the read: the
// system then faults in and zeroes only the bytes it holds. Such a buffer is
// too small to serve every payload and is not kept.
TEST(PayloadBuffers, SizedTakeWithNothingKeptIsRightSizedAndNotKept) {
  std::vector<io::Bytes> emptied;
  while (kept_payload_buffer_count() > 0) emptied.push_back(take_payload_buffer());
  io::Bytes read = take_payload_buffer(5000);
  EXPECT_EQ(read, io::Bytes(5000, 0));
  EXPECT_LT(read.capacity(), kPayloadBufferCapacity);
  give_back_payload_buffer(std::move(read));
  EXPECT_EQ(kept_payload_buffer_count(), 0u);
  io::Bytes full = take_payload_buffer();
  EXPECT_GE(full.capacity(), kPayloadBufferCapacity) << "an unsized take still has room for any payload";
  for (auto& b : emptied) give_back_payload_buffer(std::move(b));
}

TEST(PayloadBuffers, SmallBuffersAndBuffersPastTheLimitAreFreed) {
  const std::size_t kept_before = kept_payload_buffer_count();
  give_back_payload_buffer(io::Bytes(100));
  EXPECT_EQ(kept_payload_buffer_count(), kept_before) << "too small to serve a payload";
  std::vector<io::Bytes> taken;
  for (std::size_t i = 0; i < kKeptPayloadBuffers + 5; ++i) taken.push_back(take_payload_buffer());
  for (auto& b : taken) give_back_payload_buffer(std::move(b));
  EXPECT_EQ(kept_payload_buffer_count(), kKeptPayloadBuffers);
}

}  // namespace
}  // namespace vossel::pack
