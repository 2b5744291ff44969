/*
 * Tests the epoch codec, the choice of the next epoch, and the file write that goes through a
 * second name and a rename. Together they pin the stored form: 16 bytes, the id before the
 * counter, each with its low byte first.
 */
#include "vossel/store_lock/store_epoch.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vossel/testing/test_support.hpp"

namespace vossel::store_lock {
namespace {

TEST(StoreEpochTest, OnlySixteenBytesDecodeAsValid) {
  struct Case {
    std::size_t size;
    EpochState expected;
  };
  const Case cases[] = {{0, EpochState::Invalid}, {10, EpochState::Invalid}, {16, EpochState::Valid},
                        {20, EpochState::Invalid}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.size, 0);
    if (c.size == 16) {
      // Byte 0 is the lowest of the id and byte 8 the lowest of the counter, which gives {2, 7}.
      bytes[0] = 0x02;
      bytes[8] = 0x07;
    }
    const auto view = decode_store_epoch(bytes);
    EXPECT_EQ(view.state, c.expected) << c.size;
    if (c.expected == EpochState::Valid) {
      EXPECT_EQ(view.epoch, (StoreEpoch{2, 7}));
    }
  }
}

TEST(StoreEpochTest, NextEpochKeepsTheIdAndWrapsTheCounter) {
  EXPECT_EQ(next_store_epoch(EpochView::valid({5, 9})), (StoreEpoch{5, 10}));
  // Unsigned addition takes the largest counter to 0, and the id stays.
  EXPECT_EQ(next_store_epoch(EpochView::valid({5, ~std::uint64_t{0}})), (StoreEpoch{5, 0}));
  for (auto state : {EpochState::Missing, EpochState::Invalid}) {
    const auto a = next_store_epoch(EpochView{state, {}});
    const auto b = next_store_epoch(EpochView{state, {}});
    EXPECT_EQ(a.counter, 1u);
    EXPECT_NE(a.id, b.id);  // fresh random ids
  }
}

TEST(StoreEpochTest, WriteReplacesALeftoverNewFileAndReadsBack) {
  testing::TempDir dir;
  const auto path = dir / "epoch";
  const auto new_path = dir / "epoch.new";
  EXPECT_EQ(read_store_epoch_file(path).state, EpochState::Missing);
  // Makes the exclusive create fail with EEXIST, so the write has to remove the leftover and try
  // again.
  testing::write_file(new_path, "half");
  ASSERT_TRUE(write_store_epoch_file(path, new_path, {0x1122334455667788, 3}));
  EXPECT_FALSE(std::filesystem::exists(new_path));
  EXPECT_EQ(std::filesystem::file_size(path), 16u);
  EXPECT_EQ(read_store_epoch_file(path), EpochView::valid({0x1122334455667788, 3}));
  EXPECT_EQ(testing::read_file(path).substr(0, 2), std::string("\x88\x77", 2));
}

}  // namespace
}  // namespace vossel::store_lock
