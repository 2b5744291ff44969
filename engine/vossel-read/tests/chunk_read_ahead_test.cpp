/*
 * Drives the read-ahead against an in-memory source and checks that the chunks it cuts rebuild the
 * content in order. The cycle is to start a read, await its finish, cut what is ready, take the
 * chunks and recycle the buffer; drive repeats it until the range is done. A fixed length of 0
 * selects content-defined cuts, which leave the last bytes uncut while more content is expected.
 */
#include "vossel/read/chunk_read_ahead.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <cstring>
#include <vector>

#include "vossel/storage/cdc.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::read {
namespace {

// Content from memory, at most `step` bytes per read; may end early.
class MemorySource final : public ChunkReadSource {
 public:
  MemorySource(std::vector<std::uint8_t> data, std::size_t step) : data_(std::move(data)), step_(step) {}
  asio::awaitable<io::IoResult<std::size_t>> read_at(std::uint64_t position, std::span<std::uint8_t> into) override {
    // Zero bytes means the content has ended. This check also keeps the subtraction below from
    // wrapping when position lies past the end.
    if (position >= data_.size()) co_return std::size_t{0};
    const std::size_t n = std::min({into.size(), step_, data_.size() - static_cast<std::size_t>(position)});
    std::memcpy(into.data(), data_.data() + position, n);
    co_return n;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t step_;
};

std::vector<std::uint8_t> pseudo_random(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is kept because the low bits of such a generator repeat after short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Reads, cuts and recycles until the range is cut; returns the chunks'
// bytes concatenated and their lengths.
asio::awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::size_t>>> drive(ChunkReadAhead& ahead) {
  std::vector<std::uint8_t> joined;
  std::vector<std::size_t> lengths;
  auto executor = co_await asio::this_coro::executor;
  while (!ahead.done()) {
    if (ahead.start_chunk_read(executor)) {
      auto r = co_await ahead.finish_chunk_read();
      // ASSERT_TRUE would not compile here, since it leaves by a plain return, which a coroutine
      // may not use; the break below ends the loop instead.
      EXPECT_TRUE(r);
      if (!r) break;
    }
    ahead.cut_ready_chunks();
    while (auto chunk = ahead.next_chunk()) {
      auto bytes = chunk->bytes();
      EXPECT_EQ(chunk->content_position, joined.size());
      joined.insert(joined.end(), bytes.begin(), bytes.end());
      lengths.push_back(bytes.size());
    }
    ahead.recycle_chunk_buffer();
  }
  co_return std::make_pair(joined, lengths);
}

TEST(ChunkReadAhead, CutsTheWholeRangeInOrder) {
  struct Case {
    std::size_t size;
    std::size_t capacity;
    std::size_t fixed;
    std::size_t step;
  };
  const Case cases[] = {
      {0, 1024, 100, 1000},          // empty range
      {1000, 256, 100, 37},          // fixed chunks, short reads, a short last piece
      {1000, 1000, 250, 1000},       // exact multiple
      {900000, 600000, 0, 100000},   // content-defined
  };
  for (const auto& c : cases) {
    const auto data = pseudo_random(c.size);
    ChunkReadAhead ahead(std::make_shared<MemorySource>(data, c.step), 0, c.size, c.capacity, c.fixed);
    auto [joined, lengths] = testing::run_await(drive(ahead));
    EXPECT_EQ(joined, data) << c.size;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      if (c.fixed != 0 && i + 1 < lengths.size()) {
        EXPECT_EQ(lengths[i], c.fixed);
      }
      EXPECT_LE(lengths[i], storage::kChunkMaxSize);
      EXPECT_GT(lengths[i], 0u);
    }
  }
}

TEST(ChunkReadAhead, ContentDefinedCutsStopShortOfTheLargestChunk) {
  const auto data = pseudo_random(300000);
  // The range promises 400000 bytes but the buffer holds 300000, so the first read fills it with
  // the end still ahead.
  ChunkReadAhead ahead(std::make_shared<MemorySource>(data, 300000), 0, 400000, 300000, 0);
  const bool read_whole = testing::run_await([&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    EXPECT_TRUE(ahead.start_chunk_read(executor));
    EXPECT_FALSE(ahead.start_chunk_read(executor));  // one read at a time
    auto r = co_await ahead.finish_chunk_read();
    co_return r && *r == 300000;
  }());
  EXPECT_TRUE(read_whole);
  EXPECT_FALSE(ahead.end_of_content());
  ahead.cut_ready_chunks();
  std::size_t cut = 0;
  std::size_t last = 0;
  while (auto chunk = ahead.next_chunk()) {
    last = chunk->length;
    cut += chunk->length;
  }
  ASSERT_GT(cut, 0u);
  // Cutting goes on while at least kChunkMaxSize bytes are uncut and stops below that; the second
  // check adds the last chunk back to show its cut was still allowed.
  EXPECT_LT(300000 - cut, storage::kChunkMaxSize);
  EXPECT_GE(300000 - (cut - last), storage::kChunkMaxSize);
  EXPECT_EQ(ahead.consumed(), cut);
}

TEST(ChunkReadAhead, SourceEndingEarlyFails) {
  // With 100 bytes in steps of 64, the source can give 64, then 36, then 0, well short of the 500
  // promised.
  ChunkReadAhead ahead(std::make_shared<MemorySource>(pseudo_random(100), 64), 0, 500, 1024, 64);
  auto r = testing::run_await([&]() -> asio::awaitable<io::IoResult<std::size_t>> {
    auto executor = co_await asio::this_coro::executor;
    ahead.start_chunk_read(executor);
    co_return co_await ahead.finish_chunk_read();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, io::IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace vossel::read
