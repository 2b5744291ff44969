// Cutting windows of a file: fixed sizes, the look-ahead rule, and cuts that
// do not depend on where windows end.

#include "vossel/storage/cdc_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vossel::storage {
namespace {

// Setting the low bit keeps the state from being zero, where the generator would stay. It also
// makes an even seed and the odd one after it give the same bytes: 42 and 43 both start from 43.
std::vector<std::uint8_t> pseudo_random(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> data(size);
  std::uint64_t state = seed | 1;
  for (auto& b : data) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state >> 32);
  }
  return data;
}

std::vector<std::size_t> lengths(const std::vector<ChunkSlice>& queue) {
  std::vector<std::size_t> out;
  for (const auto& slice : queue) out.push_back(slice.length);
  return out;
}

// Feeds `data` through windows of `read_size` new bytes each, carrying the
// uncut tail in front of the next read, and returns the chunks as file
// offsets and lengths.
std::vector<ChunkSlice> chunk_through_windows(const ChunkingMode& mode, const std::vector<std::uint8_t>& data,
                                              std::size_t read_size) {
  std::vector<ChunkSlice> chunks;
  std::size_t window_start = 0;  // file offset of the first unconsumed byte
  std::size_t read_pos = 0;
  while (true) {
    // Clamped to the end of the data, so the read that reaches the last byte is also the one
    // marked as the end, even when it is a full one. read_size must not be zero for non-empty
    // data, or the loop would make no progress.
    read_pos = std::min(data.size(), read_pos + read_size);
    const bool end_read = read_pos == data.size();
    // The window starts at the first uncut byte, so a carried tail is presented again with new
    // bytes behind it, and the window can be longer than read_size.
    std::span<const std::uint8_t> window(data.data() + window_start, read_pos - window_start);
    std::vector<ChunkSlice> queue;
    const std::size_t consumed = cut_window_chunks(mode, window, end_read, queue);
    std::size_t expected_offset = 0;
    for (const auto& slice : queue) {
      // Slice offsets count from the start of the window. They must follow each other without
      // gaps, and the consumed count must equal the end of the last slice; otherwise the next
      // window would skip or repeat bytes.
      EXPECT_EQ(slice.offset, expected_offset);
      expected_offset += slice.length;
      chunks.push_back({window_start + slice.offset, slice.length});
    }
    EXPECT_EQ(consumed, expected_offset);
    // Before the end, a tail of a maximum chunk or more would mean that the cutter stopped too
    // early. This also bounds how much a caller has to carry over.
    if (!end_read) {
      EXPECT_LT(window.size() - consumed, kChunkMaxSize);
    }
    window_start += consumed;
    if (end_read) break;
  }
  EXPECT_EQ(window_start, data.size());
  return chunks;
}

// Zero asks for content-defined cuts, and other values ask for fixed chunks of at most 262144
// bytes. A request of 1048576 is therefore cut down to 262144, and so is the largest 64-bit value.
TEST(ChunkingMode, RequestSizeChoosesTheMode) {
  EXPECT_TRUE(ChunkingMode::from_request(0).content_defined());
  EXPECT_EQ(ChunkingMode::from_request(0).fixed_size(), 0u);
  EXPECT_FALSE(ChunkingMode::from_request(1).content_defined());
  EXPECT_EQ(ChunkingMode::from_request(100000).fixed_size(), 100000u);
  EXPECT_EQ(ChunkingMode::from_request(262144).fixed_size(), 262144u);
  EXPECT_EQ(ChunkingMode::from_request(1048576).fixed_size(), 262144u);
  EXPECT_EQ(ChunkingMode::from_request(UINT64_MAX).fixed_size(), 262144u);
}

// A request of 1048576 is capped at 262144, so a window of 600000 gives two full chunks and leaves
// 600000 - 524288 = 75712. That rest becomes a chunk when the end has been read and stays
// unconsumed otherwise.
TEST(CutWindowChunks, FixedSizesTakeAShortChunkOnlyAtTheEnd) {
  const struct {
    std::uint64_t request;
    std::size_t window;
    bool end_read;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {100000, 250000, true, {100000, 100000, 50000}},
      {100000, 250000, false, {100000, 100000}},
      {100000, 200000, true, {100000, 100000}},
      {1048576, 600000, true, {262144, 262144, 75712}},
      {1048576, 600000, false, {262144, 262144}},
      {1, 3, true, {1, 1, 1}},
      {100000, 0, true, {}},
      {100000, 99999, false, {}},
  };
  const std::vector<std::uint8_t> data(600000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request << " " << c.window << " " << c.end_read);
    std::vector<ChunkSlice> queue;
    const std::size_t consumed =
        cut_window_chunks(ChunkingMode::from_request(c.request), std::span(data).first(c.window), c.end_read, queue);
    EXPECT_EQ(lengths(queue), c.lengths);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      EXPECT_EQ(queue[i].offset, sum);
      sum += queue[i].length;
    }
    EXPECT_EQ(consumed, sum);
  }
}

TEST(CutWindowChunks, ContentDefinedKeepsMaximumLookAheadUntilTheEnd) {
  const auto data = pseudo_random(kChunkMaxSize + 100000, 42);
  const ChunkingMode mode = ChunkingMode::from_request(0);

  std::vector<ChunkSlice> queue;
  const std::size_t consumed = cut_window_chunks(mode, data, false, queue);
  ASSERT_FALSE(queue.empty());
  // Each chunk must start where at least a maximum chunk of bytes is present. A cut depends on no
  // more than that many bytes, so data read later cannot move it.
  for (const auto& slice : queue) EXPECT_GE(data.size() - slice.offset, kChunkMaxSize);
  EXPECT_LT(data.size() - consumed, kChunkMaxSize);

  std::vector<ChunkSlice> short_queue;
  // One byte less than the look-ahead gives no chunk at all, though it is far more than the
  // minimum size.
  EXPECT_EQ(cut_window_chunks(mode, std::span(data).first(kChunkMaxSize - 1), false, short_queue), 0u);
  EXPECT_TRUE(short_queue.empty());

  std::vector<ChunkSlice> last;
  // At the end the look-ahead rule no longer applies, and even a tail below the minimum size is
  // consumed as one chunk.
  EXPECT_EQ(cut_window_chunks(mode, std::span(data).first(100), true, last), 100u);
  EXPECT_EQ(last, (std::vector<ChunkSlice>{{0, 100}}));

  std::vector<ChunkSlice> none;
  EXPECT_EQ(cut_window_chunks(mode, std::span<const std::uint8_t>(), true, none), 0u);
  EXPECT_TRUE(none.empty());
}

TEST(CutWindowChunks, BoundariesDoNotDependOnWindowSizes) {
  const auto data = pseudo_random(3 * 1024 * 1024 + 777, 7);
  const ChunkingMode mode = ChunkingMode::from_request(0);
  // A single window over all the data is the yardstick for the smaller reads below.
  const auto whole = chunk_through_windows(mode, data, data.size());
  ASSERT_GT(whole.size(), 10u);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_LE(whole[i].length, kChunkMaxSize);
    if (i + 1 < whole.size()) {
      EXPECT_GE(whole[i].length, kChunkMinSize);
    }
  }
  for (const std::size_t read_size : {std::size_t{262144}, std::size_t{300001}, std::size_t{524288}, std::size_t{1}
                                      << 20}) {
    SCOPED_TRACE(read_size);
    EXPECT_EQ(chunk_through_windows(mode, data, read_size), whole);
  }
}

// Reads of 99999 bytes are the awkward case: the first window gives nothing, and each later one
// gives one chunk and leaves a tail one byte shorter than before. After ten reads, nine chunks are
// out and 99990 bytes wait; the eleventh read adds the last 10 bytes and completes the tenth
// chunk.
TEST(CutWindowChunks, FixedChunksDoNotDependOnWindowSizes) {
  const auto data = pseudo_random(1000000, 3);
  const ChunkingMode mode = ChunkingMode::from_request(100000);
  for (const std::size_t read_size : {std::size_t{262144}, std::size_t{99999}, std::size_t{1000000}}) {
    SCOPED_TRACE(read_size);
    const auto chunks = chunk_through_windows(mode, data, read_size);
    ASSERT_EQ(chunks.size(), 10u);
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i], (ChunkSlice{i * 100000, 100000}));
  }
}

}  // namespace
}  // namespace vossel::storage
