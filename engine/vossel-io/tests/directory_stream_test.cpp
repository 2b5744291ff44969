/*
 * Reads folders entry by entry through the awaitable stream, and batch by batch through the
 * blocking calls on an open directory handle. The stream answers with an item, which may itself be
 * an error, or with nothing once the listing is over. Several cases count the open descriptors of
 * the process, so a handle that outlives its stream is noticed. The cancellation case fills the
 * shared worker pool with blocked jobs, so that a read can be abandoned while it still waits in
 * the queue.
 */
#include "vossel/io/directory_stream.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "io_test_support.hpp"
#include "vossel/base/syscall_pool.hpp"

namespace vossel::io::test {
namespace {

struct Listing {
  std::vector<DirectoryItem> items;
  // True when one more call after the end also returned nothing.
  bool ended = false;
};

// Collects a whole folder. Failure to open becomes the result's error, while an entry that failed
// is stored as an item and does not stop the loop. The path is taken by value so that it lives in
// the coroutine frame across suspensions.
asio::awaitable<IoResult<Listing>> list_all(fs::path path) {
  auto stream = co_await io_driver_read_dir(default_io_driver(), path);
  if (!stream) co_return std::unexpected(stream.error());
  Listing out;
  for (;;) {
    auto item = co_await stream->next_entry();
    if (!item) break;
    out.items.push_back(std::move(*item));
  }
  // Every call after the end keeps reporting the end.
  out.ended = !(co_await stream->next_entry()).has_value();
  co_return out;
}

TEST(DirectoryStream, CountsAcrossBatches) {
  // The counts sit around the batch size of 256: an empty folder, one short of a batch, exactly
  // one, one over, and 600, which needs three batches.
  for (int count : {0, 1, 255, 256, 257, 600}) {
    TempDir dir;
    for (int i = 0; i < count; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
    auto listing = run_await(list_all(dir.path()));
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->items.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(listing->ended);
    std::set<std::string> names;
    for (auto& item : listing->items) {
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->status->kind, FileKind::File);
      EXPECT_FALSE(item->is_symlink);
      names.insert(item->name);
    }
    // The set drops repeats, so an equal size proves that no entry was delivered twice where two
    // batches meet.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
  }
}

TEST(DirectoryStream, BatchesHoldAtMost256) {
  TempDir dir;
  for (int i = 0; i < 600; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  auto handle = open_directory(dir.path().native());
  ASSERT_TRUE(handle.has_value());
  std::vector<std::size_t> sizes;
  std::shared_ptr<DirectoryHandle> h = *handle;
  // The handle is given away with each read and comes back only while more may follow; a null
  // handle ends the loop. For 600 files that gives 256, 256 and the remaining 88.
  while (h) {
    auto batch = read_directory_batch(std::move(h));
    sizes.push_back(batch.items.size());
    h = std::move(batch.directory);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 88}));
}

TEST(DirectoryStream, LinksCarryTheirTargetStatus) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "file", "abc");
  fs::create_directory_symlink(dir / "sub", dir / "to-dir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto listing = run_await(list_all(dir.path()));
  ASSERT_TRUE(listing.has_value());
  std::map<std::string, DirectoryEntry> by_name;
  for (auto& item : listing->items) by_name[item->name] = *item;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(by_name["to-dir"].is_symlink);
  ASSERT_TRUE(by_name["to-dir"].status.has_value());
  EXPECT_EQ(by_name["to-dir"].status->kind, FileKind::Directory);
  EXPECT_TRUE(by_name["dangling"].is_symlink);
  // A link without a target is still listed and marked as a link; only its status is absent.
  EXPECT_FALSE(by_name["dangling"].status.has_value());
  EXPECT_EQ(by_name["file"].status->size, 3u);
  EXPECT_EQ(by_name["sub"].status->kind, FileKind::Directory);
}

TEST(DirectoryStream, OpenFailures) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto not_dir = run_await(list_all(dir / "file"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_TRUE(not_dir.error().is_os(ENOTDIR));
  auto missing = run_await(list_all(dir / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(DirectoryStream, ReleasingTheStreamClosesTheDirectory) {
  TempDir dir;
  // More files than one batch holds, so the listing is unfinished when the stream is dropped after
  // its first entry.
  for (int i = 0; i < 300; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  // One driver call before the count, so that descriptors such a call may leave open are already
  // part of the baseline.
  ASSERT_TRUE(run_await(io_driver_file_stat(default_io_driver(), dir.path())).has_value());
  const auto before = open_fd_count();
  {
    auto stream = run_await(io_driver_read_dir(default_io_driver(), dir.path()));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(open_fd_count(), before + 1);
    auto first = run_await(stream->next_entry());
    EXPECT_TRUE(first.has_value());
  }
  EXPECT_EQ(open_fd_count(), before);
}

// Queues as many blocked jobs as the pool has threads: a job submitted
// after them waits in the queue until they are released.
class PoolHold {
 public:
  explicit PoolHold(base::SyscallPool& pool) : gate_(std::make_shared<Gate>()) {
    for (std::size_t i = 0; i < pool.thread_limit(); ++i) pool.submit(std::make_shared<Blocker>(gate_));
  }
  // Opens the gate but does not wait for the jobs to finish. They share ownership of the gate, so
  // it stays valid for those that wake up after this object is gone.
  ~PoolHold() {
    std::lock_guard lk(gate_->lock);
    gate_->open = true;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
  };
  struct Blocker final : base::PoolJob {
    explicit Blocker(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    void run() noexcept override {
      std::unique_lock lk(gate->lock);
      // The condition is checked before sleeping, so a job that starts after the gate was opened
      // returns at once.
      gate->changed.wait(lk, [&] { return gate->open; });
    }
    std::shared_ptr<Gate> gate;
  };
  std::shared_ptr<Gate> gate_;
};

// The outer optional tells whether the call finished at all, the inner one is the stream's own
// answer. Both references must outlive the coroutine.
asio::awaitable<void> take_next(DirectoryStream& stream, std::optional<std::optional<DirectoryItem>>& out) {
  out.emplace(co_await stream.next_entry());
}

TEST(DirectoryStream, AbandonedBatchReadIsCancelledNotTheEnd) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  ASSERT_TRUE(run_await(io_driver_file_stat(default_io_driver(), dir.path())).has_value());
  const auto before = open_fd_count();
  auto stream = run_await(io_driver_read_dir(default_io_driver(), dir.path()));
  ASSERT_TRUE(stream.has_value());
  // Uses up the first batch of 256, so the next call can't be answered from memory and has to
  // queue a read for the other 44.
  for (std::size_t i = 0; i < kDirectoryBatch; ++i) ASSERT_TRUE(run_await(stream->next_entry()).has_value());
  {
    PoolHold hold(*base::io_pool());
    asio::io_context ctx;
    asio::cancellation_signal signal;
    std::optional<std::optional<DirectoryItem>> got;
    asio::co_spawn(ctx, take_next(*stream, got), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    ctx.poll();  // the second batch read now waits behind the held workers
    signal.emit(asio::cancellation_type::terminal);
    // Returns while the workers are still held, which shows that cancelling does not wait for the
    // queued read to run.
    ctx.run();
    ASSERT_TRUE(got.has_value());
    // A cut-off listing must not read as a complete one.
    ASSERT_TRUE(got->has_value());
    ASSERT_FALSE(got->value().has_value());
    EXPECT_EQ(got->value().error().kind, IoErrorKind::Cancelled);
  }
  // The cancellation is reported once; from then on the stream is at its end.
  EXPECT_FALSE(run_await(stream->next_entry()).has_value());
  EXPECT_FALSE(run_await(stream->next_entry()).has_value());
  // The abandoned read closes the directory once it has run.
  ASSERT_TRUE(testing::poll_until([] { return pool_drained(*base::io_pool()); }));
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace vossel::io::test
