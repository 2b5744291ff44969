/*
 * Checks how a view over caller-owned memory is cut into smaller views that still write to that
 * same memory. split_off shortens the view it is called on to the given length and returns the
 * rest, so repeated splits carve one buffer into adjoining pieces. Offsets count from the start of
 * the memory, while a split position counts from the start of the view being split.
 */
#include "vossel/read/caller_buffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vossel::read {
namespace {

TEST(CallerBuffer, SplitOffKeepsHeadAndHandsOutTail) {
  struct Case {
    std::uint64_t at;
    std::uint64_t head;
    std::uint64_t tail_offset;
    std::uint64_t tail_length;
  };
  // The position may lie at either end: 0 leaves an empty head, and 10 gives an empty tail at
  // offset 10.
  const Case cases[] = {{0, 0, 0, 10}, {4, 4, 4, 6}, {10, 10, 10, 0}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> memory(10);
    CallerBuffer view = CallerBuffer::over(memory);
    CallerBuffer tail = view.split_off(c.at);
    EXPECT_EQ(view.offset(), 0u) << c.at;
    EXPECT_EQ(view.length(), c.head) << c.at;
    EXPECT_EQ(tail.offset(), c.tail_offset) << c.at;
    EXPECT_EQ(tail.length(), c.tail_length) << c.at;
    EXPECT_EQ(view.memory(), tail.memory()) << c.at;
    EXPECT_EQ(tail.bytes().size(), c.tail_length) << c.at;
  }
}

TEST(CallerBuffer, ViewsWriteTheirOwnBytesOfTheCallersMemory) {
  std::array<std::uint8_t, 8> memory{};
  CallerBuffer head = CallerBuffer::over(memory);
  CallerBuffer middle = head.split_off(2);
  // The 3 is relative to middle, which starts at 2, so tail starts at byte 5.
  CallerBuffer tail = middle.split_off(3);
  const std::array<std::uint8_t, 2> a{1, 2};
  const std::array<std::uint8_t, 3> b{3, 4, 5};
  const std::array<std::uint8_t, 3> c{6, 7, 8};
  tail.write(c);
  head.write(a);
  middle.write(b);
  EXPECT_EQ(memory, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(tail.bytes().data(), memory.data() + 5);
}

// Freshness belongs to the memory: every view split from it reports it.
TEST(CallerBuffer, FreshnessIsRecordedOnceForEveryView) {
  std::vector<std::uint8_t> memory(16);
  for (const bool fresh : {false, true}) {
    CallerBuffer view = fresh ? CallerBuffer::over_fresh(memory) : CallerBuffer::over(memory);
    CallerBuffer tail = view.split_off(6);
    CallerBuffer last = tail.split_off(4);
    EXPECT_EQ(view.fresh(), fresh);
    EXPECT_EQ(tail.fresh(), fresh);
    EXPECT_EQ(last.fresh(), fresh);
    EXPECT_EQ(last.bytes().data(), memory.data() + 10);
    EXPECT_EQ(last.length(), 6u);
  }
  EXPECT_FALSE(CallerBuffer().fresh());
}

TEST(CallerBufferDeathTest, SplitBeyondTheViewEndsTheProcess) {
  std::vector<std::uint8_t> memory(4);
  CallerBuffer view = CallerBuffer::over(memory);
  // Four would still be valid and give an empty tail; five passes the end.
  EXPECT_DEATH(view.split_off(5), "");
}

}  // namespace
}  // namespace vossel::read
