#include "vossel/content/chunker.hpp"

#include <gtest/gtest.h>

#include "content_test_support.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::content {
namespace {

using test::MemorySource;
using test::noise;
using test::RecordingTarget;
using test::SourceRead;
using vossel::testing::run_await;

// Bytes with repeated stretches, so content-defined cuts fall at varied places.
io::Bytes varied(std::size_t size, std::uint64_t seed) {
  io::Bytes out = noise(size, seed);
  for (std::size_t at = 100000; at + 220000 <= size; at += 400000) {
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at), 70000,
                out.begin() + static_cast<std::ptrdiff_t>(at + 150000));
  }
  return out;
}

struct ChunkRun {
  std::vector<ChunkStoreResult> results;
  std::size_t buffers = 0;
};

ChunkRun chunk(const io::Bytes& bytes, std::uint64_t fixed, FragmentStoreOptions options) {
  auto source = std::make_shared<MemorySource>(bytes);
  auto chunker = run_await(Chunker::create(source, fixed, options.budget));
  auto results = run_await(chunker->run(options));
  EXPECT_TRUE(results.has_value()) << results.error().display();
  return ChunkRun{results ? *results : std::vector<ChunkStoreResult>{}, chunker->buffers_allocated()};
}

FragmentStoreOptions recording(std::shared_ptr<RecordingTarget> target) {
  FragmentStoreOptions o;
  o.target = std::move(target);
  o.budget = WriteMemoryBudget::create(16384);
  return o;
}

// Cut points through windows equal FastCDC over the whole content in memory.
TEST(ChunkerTest, WindowedCutsEqualCutsInMemory) {
  struct Case {
    std::size_t size;
    std::uint64_t fixed;
  };
  const Case cases[] = {{0, 0},      {1000, 0},      {32768, 0},       {524288, 0},  {524289, 0},
                        {3000000, 0}, {5000000, 0}, {250000, 100000}, {1300001, 65536}, {1000000, 1048576}};
  for (const auto& c : cases) {
    const io::Bytes bytes = varied(c.size, c.size + 1);
    auto target = std::make_shared<RecordingTarget>();
    const ChunkRun got = chunk(bytes, c.fixed, recording(target));
    std::vector<storage::ChunkSlice> expected;
    storage::cut_window_chunks(storage::ChunkingMode::from_request(c.fixed), bytes, true, expected);
    ASSERT_EQ(got.results.size(), expected.size()) << c.size << "/" << c.fixed;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got.results[i].index, i);
      EXPECT_EQ(got.results[i].offset, expected[i].offset) << c.size << " chunk " << i;
      EXPECT_EQ(got.results[i].hash,
                storage::content_hash(std::span(bytes.data() + expected[i].offset, expected[i].length)));
    }
    EXPECT_EQ(target->puts().size(), expected.size());
  }
}

// Files large enough to be cut from scanned candidates, with content where
// cuts fall at the largest size (zeros) or at a short period (repeated text).
TEST(ChunkerTest, ScannedWindowsCutAsInMemory) {
  const std::size_t size = 6 * 1024 * 1024 + 12345;
  io::Bytes zeros(size, 0);
  io::Bytes text(size);
  const std::string line = "a line of text that repeats every so often, 0123456789\n";
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  for (std::size_t i = 0; i < size; i += 300007) text[i] = static_cast<std::uint8_t>('#');
  for (const io::Bytes* bytes : {&zeros, &text}) {
    const ChunkRun got = chunk(*bytes, 0, recording(std::make_shared<RecordingTarget>()));
    std::vector<storage::ChunkSlice> expected;
    storage::cut_window_chunks(storage::ChunkingMode::from_request(0), *bytes, true, expected);
    ASSERT_EQ(got.results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got.results[i].offset, expected[i].offset) << i;
  }
}

TEST(ChunkerTest, ChunkSizesFollowTheMode) {
  struct Case {
    std::size_t size;
    std::uint64_t fixed;
    std::vector<std::size_t> lengths;  // empty: content-defined bounds only
  };
  const Case cases[] = {{250000, 100000, {100000, 100000, 50000}},
                        {600000, 1048576, {262144, 262144, 75712}},
                        {1000, 0, {1000}},
                        {4000000, 0, {}}};
  for (const auto& c : cases) {
    const io::Bytes bytes = noise(c.size, 11);
    const ChunkRun got = chunk(bytes, c.fixed, recording(std::make_shared<RecordingTarget>()));
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < got.results.size(); ++i) {
      const std::uint64_t end = i + 1 < got.results.size() ? got.results[i + 1].offset : c.size;
      lengths.push_back(end - got.results[i].offset);
    }
    if (!c.lengths.empty()) {
      EXPECT_EQ(lengths, c.lengths);
      continue;
    }
    ASSERT_GT(lengths.size(), 10u);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], 262144u);
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], 32767u);
      }
    }
  }
}

TEST(ChunkerTest, SmallFilesUseOneWindowAndLargeOnesTwo) {
  EXPECT_EQ(chunker_reservation_bytes(1000), 2000u);
  EXPECT_EQ(chunker_reservation_bytes(524288), 524288u + 262144u);
  EXPECT_EQ(chunker_reservation_bytes(524289), 1310720u);

  auto source = std::make_shared<MemorySource>(noise(524288, 1));
  auto one = run_await(Chunker::create(source, 0, WriteMemoryBudget::create(16384)));
  EXPECT_EQ(one->reserved_permits(), 768u);
  ASSERT_TRUE(run_await(one->run(recording(std::make_shared<RecordingTarget>()))).has_value());
  EXPECT_EQ(source->reads.load(), 1);
  EXPECT_EQ(one->buffers_allocated(), 1u);

  auto big = std::make_shared<MemorySource>(noise(524289, 1));
  auto two = run_await(Chunker::create(big, 0, WriteMemoryBudget::create(16384)));
  EXPECT_EQ(two->reserved_permits(), 1280u);
  // Hash-only so no chunk pins a buffer: the two window buffers are reused.
  auto options = recording(std::make_shared<RecordingTarget>());
  options.hash_only = true;
  ASSERT_TRUE(run_await(two->run(options)).has_value());
  EXPECT_EQ(big->reads.load(), 3);  // 262144 + 262144 + 1 new bytes
  EXPECT_EQ(two->buffers_allocated(), 2u);
}

// The read-ahead rules: one window read in flight at a time, the file read in
// order without gaps, and in a large file every read placing at most 262144
// new bytes behind the 262144-byte space the carried uncut tail may take.
TEST(ChunkerTest, ReadAheadKeepsOneReadInFlightAndRoomForTheLargestChunk) {
  for (const std::size_t size : {std::size_t{300000}, std::size_t{1500000}}) {
    SCOPED_TRACE(size);
    const io::Bytes bytes = varied(size, 9);
    auto source = std::make_shared<MemorySource>(bytes);
    auto chunker = run_await(Chunker::create(source, 0, WriteMemoryBudget::create(16384)));
    ASSERT_TRUE(run_await(chunker->run(recording(std::make_shared<RecordingTarget>()))).has_value());
    EXPECT_EQ(source->most_in_flight.load(), 1);
    std::uint64_t next = 0;
    for (const SourceRead& r : source->read_log()) {
      EXPECT_EQ(r.offset, next);
      if (size > kSingleWindowLimit) {
        EXPECT_EQ(r.at, kWindowReadOffset);
        EXPECT_LE(r.length, kWindowBufferSize - kWindowReadOffset);
      } else {
        EXPECT_EQ(r.at, 0u);
      }
      next += r.length;
    }
    EXPECT_EQ(next, size);
  }
}

// Cutting runs ahead of slow puts by at most the task limit, and every chunk
// is still stored once.
TEST(ChunkerTest, ChunkTasksInFlightAreBounded) {
  auto target = std::make_shared<RecordingTarget>();
  target->put_delay = std::chrono::milliseconds(20);  // lets puts pile up where nothing bounds them
  const std::size_t chunks = chunk_tasks_in_flight() * 3 + 7;
  const ChunkRun got = chunk(noise(chunks * 32768, 11), 32768, recording(target));
  EXPECT_EQ(got.results.size(), chunks);
  EXPECT_EQ(target->puts().size(), chunks);
  EXPECT_GT(target->most_puts_waiting.load(), 1);
  EXPECT_LE(target->most_puts_waiting.load(), static_cast<int>(chunk_tasks_in_flight()));
}

// Window buffers that chunks in flight pinned are taken again once free: a
// large file behind slow puts allocates about as many buffers as are pinned
// at once, not one per window.
TEST(ChunkerTest, PinnedWindowBuffersAreReusedOnceFree) {
  auto target = std::make_shared<RecordingTarget>();
  target->put_delay = std::chrono::milliseconds(20);  // lets chunks in flight pin many windows
  constexpr std::size_t kWindows = 64;
  const ChunkRun got = chunk(noise(kWindows * kWindowReadOffset, 12), 32768, recording(target));
  EXPECT_EQ(got.results.size(), kWindows * kWindowReadOffset / 32768);
  // The task limit pins about limit / 8 windows of 32768-byte chunks; the
  // current and spare windows, a batch not yet started and the windows read
  // ahead come on top.
  EXPECT_LE(got.buffers, chunk_tasks_in_flight() / 8 + 8 + kReadAheadWindows);
}

// Puts that end out of order leave a window pinned by each slow chunk, as
// many as chunk tasks are in flight: those buffers are taken again once free
// rather than dropped for fresh ones.
TEST(ChunkerTest, WindowsPinnedByOutOfOrderPutsAreReused) {
  auto target = std::make_shared<RecordingTarget>();
  target->put_delay_for = [](std::span<const std::uint8_t> payload) {
    return std::chrono::microseconds(payload[0] % 8 == 0 ? 100000 : 0);
  };
  constexpr std::size_t kWindows = 256;
  const ChunkRun got = chunk(noise(kWindows * kWindowReadOffset, 13), 32768, recording(target));
  EXPECT_EQ(got.results.size(), kWindows * kWindowReadOffset / 32768);
  // The current and spare windows and a batch not yet started come on top.
  EXPECT_LE(got.buffers, chunk_tasks_in_flight() + kReadAheadWindows + 4);
}

TEST(ChunkerTest, AReadFailureFailsTheRunAndEveryLaterOne) {
  // The second file reads ahead: reads planned behind the failed one never run.
  for (const auto& [size, failing] : {std::pair{std::size_t{2000000}, 2}, std::pair{std::size_t{6000000}, 5}}) {
    SCOPED_TRACE(size);
    auto source = std::make_shared<MemorySource>(noise(size, 2), failing);
    auto chunker = run_await(Chunker::create(source, 0, WriteMemoryBudget::create(16384)));
    auto options = recording(std::make_shared<RecordingTarget>());
    auto first = run_await(chunker->run(options));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display().rfind("read file for chunking: ", 0), 0u) << first.error().display();
    EXPECT_EQ(source->reads.load(), failing);
    auto again = run_await(chunker->run(options));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "chunker was used again after a read failure");
  }
}

TEST(ChunkerTest, StoredFilesGetTheAddressOfTheSameContentInMemory) {
  const io::Bytes bytes = varied(1500000, 77);
  auto target = std::make_shared<RecordingTarget>();
  auto options = recording(target);
  auto from_file = run_await(store_file_content(std::make_shared<MemorySource>(bytes), 0, options));
  ASSERT_TRUE(from_file.has_value()) << from_file.error().display();
  FragmentStoreRequest request;
  request.content = std::make_shared<const io::Bytes>(bytes);
  request.length = bytes.size();
  request.options = options;
  auto from_memory = run_await(put_content_fragments(std::move(request)));
  ASSERT_TRUE(from_memory.has_value());
  EXPECT_EQ(from_file->address, from_memory->address);
  EXPECT_EQ(from_file->header, from_memory->header);

  auto small = run_await(store_file_content(std::make_shared<MemorySource>(noise(5000, 1)), 0, options));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->address.hash, storage::content_hash(noise(5000, 1)));
}

TEST(ChunkerTest, ChunksFromARealFile) {
  vossel::testing::TempDir dir;
  const io::Bytes bytes = varied(1200000, 5);
  vossel::testing::write_file(dir / "f.bin", std::string(bytes.begin(), bytes.end()));
  auto opened = run_await(open_content_file(ContentLocation::path(dir / "f.bin")));
  ASSERT_TRUE(opened.has_value());
  auto target = std::make_shared<RecordingTarget>();
  auto stored = run_await(store_file_content(file_chunk_source(std::move(*opened)), 0, recording(target)));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  FragmentStoreRequest request;
  request.content = std::make_shared<const io::Bytes>(bytes);
  request.length = bytes.size();
  request.options = recording(std::make_shared<RecordingTarget>());
  request.options.hash_only = true;
  auto expected = run_await(put_content_fragments(std::move(request)));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(stored->address, expected->address);
}

// Many large files at once through a budget far too small for all their
// reservations: every chunker still finishes.
TEST(ChunkerTest, ManyLargeFilesShareATinyBudgetWithoutDeadlock) {
  auto budget = WriteMemoryBudget::create(2600);
  auto target = std::make_shared<RecordingTarget>();
  constexpr int kFiles = 12;
  auto all = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<std::expected<FragmentWriteResult, StoreError>>> futures;
    for (int i = 0; i < kFiles; ++i) {
      FragmentStoreOptions options;
      options.target = target;
      options.budget = budget;
      futures.push_back(asio::co_spawn(
          executor, store_file_content(std::make_shared<MemorySource>(noise(1500000, 100 + i)), 0, options),
          asio::use_future));
    }
    int ok = 0;
    for (auto& f : futures) {
      // Wait without blocking the pool's threads.
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer timer(executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      ok += f.get().has_value() ? 1 : 0;
    }
    co_return ok;
  };
  auto done = test::run_on_pool(all(), 2, std::chrono::seconds(300));
  ASSERT_TRUE(done.has_value()) << "writers deadlocked on the write memory budget";
  EXPECT_EQ(*done, kFiles);
  EXPECT_EQ(budget->available(), budget->total());
}

}  // namespace
}  // namespace vossel::content

namespace vossel::content {
namespace {

// A closed budget gives no permits; the write goes on without them.
TEST(ChunkerTest, AClosedBudgetStillStoresEveryChunk) {
  const io::Bytes bytes = varied(3000000, 11);
  auto target = std::make_shared<RecordingTarget>();
  FragmentStoreOptions options = recording(target);
  options.budget->close();
  auto stored = run_await(store_file_content(std::make_shared<MemorySource>(bytes), 0, options));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  auto open = run_await(Chunker::create(std::make_shared<MemorySource>(bytes), 0, options.budget));
  EXPECT_EQ(open->reserved_permits(), 0u);
  const ChunkRun closed = chunk(bytes, 0, options);
  const ChunkRun open_budget = chunk(bytes, 0, recording(std::make_shared<RecordingTarget>()));
  ASSERT_GT(open_budget.results.size(), 1u);
  ASSERT_EQ(closed.results.size(), open_budget.results.size());
  for (std::size_t i = 0; i < closed.results.size(); ++i)
    EXPECT_EQ(closed.results[i].hash, open_budget.results[i].hash) << i;
  EXPECT_EQ(options.budget->available(), options.budget->total());
}

TEST(ChunkerTest, AFileThatShrinksAfterOpeningFailsTheRead) {
  vossel::testing::TempDir dir;
  const io::Bytes bytes = noise(900000, 6);
  vossel::testing::write_file(dir / "s.bin", std::string(bytes.begin(), bytes.end()));
  auto opened = run_await(open_content_file(ContentLocation::path(dir / "s.bin")));
  ASSERT_TRUE(opened.has_value());
  std::filesystem::resize_file(dir / "s.bin", 300000);
  FragmentStoreOptions options;
  options.target = std::make_shared<RecordingTarget>();
  options.budget = WriteMemoryBudget::create(16384);
  auto stored = run_await(store_file_content(file_chunk_source(std::move(*opened)), 0, options));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().display(), "writing immutable content: file ended before the requested read length");
  std::vector<std::string> contexts;
  for (const auto& frame : stored.error().trace().locations) {
    if (frame.context) contexts.push_back(*frame.context);
  }
  EXPECT_EQ(contexts, (std::vector<std::string>{"read file for chunking", "writing immutable content"}));
}

}  // namespace
}  // namespace vossel::content
