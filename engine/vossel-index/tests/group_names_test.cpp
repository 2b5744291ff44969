/*
 * Pins the arithmetic that places a hash in a bucket, picks the next bucket count and spells
 * bucket file names. These are pure calls on fixed values, so no file is touched.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vossel/index/group_names.hpp"

namespace vossel::index {
namespace {

TEST(BucketOf, TakesTheTopBitsOfTheSecondHashByte) {
  struct Case {
    std::uint64_t count;
    std::uint8_t byte1;
    std::uint32_t bucket;
  };
  // With 32 buckets five bits decide: 0xC7 is 199, and 199 >> 3 is 24. A count of 1 uses no bits.
  const Case cases[] = {{1, 0xFF, 0},    {32, 0x00, 0},   {32, 0x07, 0},   {32, 0x08, 1},
                        {32, 0xF8, 31},  {32, 0xFF, 31},  {32, 0xC7, 24},  {64, 0xFF, 63},
                        {128, 0x81, 64}, {256, 0xC7, 199}, {256, 0x00, 0}};
  for (const auto& c : cases) {
    storage::Hash32 hash{};
    hash[0] = 0x12;
    hash[1] = c.byte1;
    EXPECT_EQ(bucket_of(hash, c.count), c.bucket) << c.count << " " << int(c.byte1);
  }
}

TEST(NextBucketCount, PicksTheSmallestLevelThatHoldsTheFullestBucket) {
  struct Case {
    std::uint64_t current, largest, threshold, next;
  };
  // The need is current * largest / threshold, rounded up: 64 * 2000 / 1000 is exactly 128, so 128
  // suffices.
  const Case cases[] = {
      {1, 1001, 1000, 32},   // ceil(1001/1000) = 2
      {32, 1001, 1000, 64},  // 33
      {32, 4001, 1000, 256}, // 129
      {1, 1000, 1000, 1},
      {64, 2000, 1000, 128},
      {128, 5000, 1000, 256},  // 640: past the table
      {256, std::numeric_limits<std::uint64_t>::max(), 1, 256},  // the product saturates
      {1, 5, 0, 32},         // a threshold of 0 counts as 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_bucket_count(c.current, c.largest, c.threshold), c.next) << c.current << " " << c.largest;
}

TEST(BucketPath, NamesGroupAndBucketInLowerCaseHex) {
  // Bucket 5 is padded to two digits.
  EXPECT_EQ(bucket_path("/s/immutable", 0xa3, 5), std::filesystem::path("/s/immutable/index/a3/index_05"));
  EXPECT_EQ(new_bucket_path("/g", 0x3a), std::filesystem::path("/g/index_3a.new"));
  EXPECT_TRUE(is_bucket_count(64));
  EXPECT_FALSE(is_bucket_count(16));
}

}  // namespace
}  // namespace vossel::index
