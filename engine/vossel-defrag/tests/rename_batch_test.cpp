// Files that take their names in batches: no file of a batch is under its
// final name before the batch closed and flushed; a file that fails (its
// read, its write or its rename) never shows under its final name and leaves
// no temporary file, while the batch's other files and those of earlier
// batches stay whole.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "defrag_test_support.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/defrag/rename_batch.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/read/load_fragment.hpp"

namespace vossel::defrag {
namespace {

namespace fs = std::filesystem;

// Batches that close only when their writers are done (or at the count bound).
RenameBatches::Limits untimed_batch_limits(std::size_t files = 100) {
  RenameBatches::Limits limits;
  limits.files = files;
  limits.wait = std::chrono::hours(1);
  return limits;
}

io::Bytes batch_test_bytes(const std::string& text) { return io::Bytes(text.begin(), text.end()); }

// Writes `text` under the temporary name of `destination` and hands it to the batch.
asio::awaitable<io::IoResult<void>> write_and_take_name(std::shared_ptr<RenameBatches> batches,
                                                        RenameBatches::Writer writer, fs::path destination,
                                                        std::string text) {
  const fs::path temp = set_temp_extension(destination, ".tmp");
  auto bytes = std::make_shared<const io::Bytes>(batch_test_bytes(text));
  auto writing = io::io_driver_write_temporary(io::default_io_driver(), destination, temp, bytes, std::nullopt);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  auto naming = batches->take_name(std::move(writer), std::move(written->file), temp, destination, text.size());
  co_return co_await std::move(naming);
}

TEST(RenameBatchTest, NamesWaitForTheBatchAndAFailedRenameStaysAlone) {
  vossel::testing::TempDir dir;
  auto batches = RenameBatches::create(untimed_batch_limits());
  asio::thread_pool pool(2);

  // An earlier batch, renamed already.
  const fs::path earlier = dir.path() / "earlier.txt";
  auto first = asio::co_spawn(pool, write_and_take_name(batches, batches->start_writing(), earlier, "earlier"),
                              asio::use_future);
  ASSERT_TRUE(first.get().has_value());
  ASSERT_EQ(vossel::testing::read_file(earlier), "earlier");

  // Three writers announced: two join, the third is still writing.
  const fs::path a = dir.path() / "a.txt";
  const fs::path blocked = dir.path() / "blocked";  // a folder with content: the rename over it fails
  fs::create_directories(blocked / "inside");
  RenameBatches::Writer third = batches->start_writing();
  auto joined_a = asio::co_spawn(pool, write_and_take_name(batches, batches->start_writing(), a, "content of a"),
                                 asio::use_future);
  auto joined_blocked = asio::co_spawn(
      pool, write_and_take_name(batches, batches->start_writing(), blocked, "never there"), asio::use_future);
  ASSERT_TRUE(vossel::testing::poll_until([&] { return batches->writing() == 1; }));
  EXPECT_FALSE(fs::exists(a)) << "no name before the batch closed";
  EXPECT_TRUE(fs::exists(set_temp_extension(a, ".tmp")));
  EXPECT_EQ(joined_a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The third writer fails before it hands its file over: the batch closes.
  third.leave();
  const auto named_a = joined_a.get();
  const auto named_blocked = joined_blocked.get();
  ASSERT_TRUE(named_a.has_value()) << named_a.error().display();
  EXPECT_EQ(vossel::testing::read_file(a), "content of a");
  EXPECT_FALSE(fs::exists(set_temp_extension(a, ".tmp")));
  ASSERT_FALSE(named_blocked.has_value()) << "a failed rename is reported";
  EXPECT_TRUE(fs::is_directory(blocked / "inside")) << "its destination is untouched";
  EXPECT_FALSE(fs::exists(set_temp_extension(blocked, ".tmp"))) << "its temporary file is removed";
  EXPECT_EQ(vossel::testing::read_file(earlier), "earlier");
  EXPECT_EQ(batches->writing(), 0u);
}

TEST(RenameBatchTest, TheCountBoundClosesABatchWhileOthersStillWrite) {
  vossel::testing::TempDir dir;
  auto batches = RenameBatches::create(untimed_batch_limits(2));
  asio::thread_pool pool(2);
  RenameBatches::Writer slow = batches->start_writing();  // never joins during the test's first part
  std::vector<std::future<io::IoResult<void>>> joined;
  for (int i = 0; i < 2; ++i) {
    joined.push_back(asio::co_spawn(pool,
                                    write_and_take_name(batches, batches->start_writing(),
                                                        dir.path() / ("f" + std::to_string(i)), "file " + std::to_string(i)),
                                    asio::use_future));
  }
  for (int i = 0; i < 2; ++i) {
    const auto named = joined[i].get();
    ASSERT_TRUE(named.has_value()) << named.error().display();
    EXPECT_EQ(vossel::testing::read_file(dir.path() / ("f" + std::to_string(i))), "file " + std::to_string(i));
  }
  EXPECT_EQ(batches->writing(), 1u);
  slow.leave();
  EXPECT_EQ(batches->writing(), 0u);
}

class RenameBatchReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::open_store(dir_.path() / "store");
    ASSERT_TRUE(store_);
    // One fragmented content (written piece by piece) and one small enough
    // to be stored in one fragment (written in one piece).
    for (const auto& [size, chunk] : {std::pair<std::size_t, std::uint64_t>{300 * 1024 + 11, 1024},
                                      std::pair<std::size_t, std::uint64_t>{700, 0}}) {
      Stored stored;
      stored.content = test::noise(size, size);
      auto root = test::store_content(store_, stored.content, chunk);
      stored.address = root.address;
      auto loaded = vossel::testing::run_await(read::load_fragment(test::local_context(store_), root.address));
      ASSERT_TRUE(loaded.has_value());
      stored.root = std::move(*loaded);
      contents_.push_back(std::move(stored));
    }
  }

  struct Stored {
    io::Bytes content;
    storage::Address address;
    store::StoredFragment root;
  };

  FileReadRequest request(const Stored& stored, std::shared_ptr<store::ImmutableStorage> storage,
                          const fs::path& destination, RenameBatches::Writer writer) {
    FileReadRequest r;
    r.address = stored.address;
    r.header = stored.root.header;
    r.payload = std::make_shared<const io::Bytes>(stored.root.payload);
    r.context = test::local_context(std::move(storage));
    r.destination = destination;
    r.flush = true;
    r.batch = std::move(writer);
    return r;
  }

  static std::string text_of(const io::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  vossel::testing::TempDir dir_;
  std::shared_ptr<store::ImmutableStorage> store_;
  std::vector<Stored> contents_;
};

TEST_F(RenameBatchReadTest, AReadFailingInTheMiddleOfABatchLeavesOnlyWholeFilesUnderFinalNames) {
  auto batches = RenameBatches::create(untimed_batch_limits());
  asio::thread_pool pool(3);

  // An earlier batch, and an old file where the failing read will write.
  const fs::path earlier = dir_.path() / "earlier.bin";
  {
    auto done = asio::co_spawn(pool, read_content_to_file(request(contents_[0], store_, earlier, batches->start_writing())),
                               asio::use_future)
                    .get();
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  const fs::path failing = dir_.path() / "failing.bin";
  vossel::testing::write_file(failing, "old content");

  // Five files in one batch; the third one's store fails midway through it.
  // Every writer is announced before any of them starts.
  struct Case {
    fs::path destination;
    std::size_t content;
    bool faulty;
  };
  const std::vector<Case> cases = {{dir_.path() / "one.bin", 0, false},
                                   {dir_.path() / "two.bin", 1, false},
                                   {failing, 0, true},
                                   {dir_.path() / "four.bin", 1, false},
                                   {dir_.path() / "five.bin", 0, false}};
  auto faulty = std::make_shared<test::FaultyStore>(store_);
  faulty->gets_allowed = 60;  // of some 300 leaves
  std::vector<FileReadRequest> requests;
  for (const Case& c : cases) {
    requests.push_back(request(contents_[c.content], c.faulty ? std::shared_ptr<store::ImmutableStorage>(faulty) : store_,
                               c.destination, batches->start_writing()));
  }
  std::vector<std::future<std::expected<std::optional<io::FileMetadata>, StorageError>>> running;
  for (FileReadRequest& r : requests) running.push_back(asio::co_spawn(pool, read_content_to_file(std::move(r)), asio::use_future));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].destination.filename().string());
    const auto written = running[i].get();
    EXPECT_FALSE(fs::exists(set_temp_extension(cases[i].destination, ".tmp")));
    if (cases[i].faulty) {
      ASSERT_FALSE(written.has_value()) << "the failed read is reported";
      EXPECT_NE(written.error().display().find("disk read failed"), std::string::npos) << written.error().display();
      EXPECT_EQ(vossel::testing::read_file(cases[i].destination), "old content") << "never replaced by a partial file";
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(vossel::testing::read_file(cases[i].destination), text_of(contents_[cases[i].content].content));
    }
  }
  EXPECT_EQ(vossel::testing::read_file(earlier), text_of(contents_[0].content)) << "an earlier batch stays whole";
  EXPECT_EQ(batches->writing(), 0u);
}

}  // namespace
}  // namespace vossel::defrag
