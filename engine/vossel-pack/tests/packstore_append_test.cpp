/*
 * Checks that appends place payloads back to back, move to a new packfile once one reaches the
 * threshold, and keep their placement through concurrency, failed writes, cancellation and resets.
 * An append yields a packfile id and an offset, and the tests read the bytes back from there to
 * show that they landed. The parameterised suite runs on disk and in memory; the others build the
 * state they need with sparse files, swapped descriptors or held locks. Ids start at 1, so
 * packfile n is at index n - 1 of the list.
 */
#include "vossel/pack/packstore_append.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pack_test_support.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/pack/packfile_sync.hpp"
#include "vossel/pack/packstore_load.hpp"
#include "vossel/pack/packstore_sizes.hpp"

namespace vossel::pack::test {
namespace {

using ::testing::HasSubstr;

// The same behaviour with packfiles on disk and in memory.
class PackstoreAppend : public ::testing::TestWithParam<bool> {
 protected:
  // The folder index/a3 is not created here, so on disk the first append has to make the whole
  // path. Tests pass a small threshold to fill packfiles with little data.
  std::shared_ptr<Packstore> make(std::uint64_t threshold = kSealThreshold) {
    if (GetParam()) return new_packstore(tmp_.path() / "index" / "a3", nullptr, threshold);
    return new_packstore(std::nullopt, nullptr, threshold);
  }
  bool on_disk() const { return GetParam(); }
  // Has to match the folder given in make(), with the "pack" subfolder the packstore adds to it.
  fs::path pack_dir() const { return tmp_.path() / "index" / "a3" / "pack"; }
  TempDir tmp_;
};

TEST_P(PackstoreAppend, FirstAppendCreatesTheFolderAndPackfileOne) {
  auto packstore = make();
  auto location = run_await(append_payload(packstore, bytes_of("hello")));
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, (PayloadLocation{1, 0}));
  if (on_disk()) {
    EXPECT_EQ(read_file(pack_dir() / "1"), "hello");
  }
  // "hello" takes bytes 0 to 4, so the second payload starts at 5.
  auto second = run_await(append_payload(packstore, bytes_of("world!")));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (PayloadLocation{1, 5}));
  auto back = run_await(read_packfile_payload(packstore, 1, 5, 6));
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), "world!");
}

TEST_P(PackstoreAppend, ZeroSizedPayloadIsRefusedAndChangesNothing) {
  auto packstore = make();
  auto location = run_await(append_payload(packstore, bytes_of("")));
  ASSERT_FALSE(location);
  EXPECT_EQ(location.error().display(), "Failed to store invalid zero sized buffer");
  EXPECT_TRUE(packstore->packfiles.empty());
  // The refusal comes before the packstore touches the disk: not even the folder appears.
  if (on_disk()) {
    EXPECT_FALSE(fs::exists(pack_dir()));
  }
}

// Many payloads across several packfiles: each is stored whole, the one that
// crosses the threshold included, and a packfile that reached it takes no more.
TEST_P(PackstoreAppend, PayloadsSpreadOverPackfilesAtTheThreshold) {
  constexpr std::uint64_t kThreshold = 1000;
  auto packstore = make(kThreshold);
  std::vector<PayloadLocation> locations;
  std::vector<io::SharedBytes> payloads;
  for (unsigned i = 0; i < 40; ++i) {
    // Sizes cycle through 70, 101, 132, 163 and 194 bytes, 5280 in all. The ninth payload starts
    // at 963, below the threshold of 1000, and ends at 1126; the tenth then opens packfile 2 at
    // offset 0. The index as seed varies the contents, so a read from the wrong place shows.
    payloads.push_back(payload(70 + (i % 5) * 31, i));
    auto location = run_await(append_payload(packstore, payloads.back()));
    ASSERT_TRUE(location) << location.error().display();
    locations.push_back(*location);
  }
  // Maps a packfile id to the end of the last payload seen in it. A new id starts at 0 through
  // operator[], which is also the offset expected of its first payload.
  std::map<std::uint32_t, std::uint64_t> ends;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto& at = locations[i];
    // Appends to one packfile are back to back.
    EXPECT_EQ(at.pack_offset, ends[at.pack_file]) << i;
    EXPECT_LT(at.pack_offset, kThreshold) << "a full packfile took a payload: " << i;
    ends[at.pack_file] = at.pack_offset + payloads[i]->size();
  }
  ASSERT_GE(ends.size(), 3u);
  for (auto [id, end] : ends) {
    // The newest packfile, the largest key of the map, may still be below the threshold; the
    // earlier ones must have reached it before the packstore moved on.
    if (id != ends.rbegin()->first) {
      EXPECT_GE(end, kThreshold) << id;
    }
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto back = run_await(read_packfile_payload(packstore, locations[i].pack_file, locations[i].pack_offset,
                                          static_cast<std::uint32_t>(payloads[i]->size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(**back, *payloads[i]) << i;
  }
  // Ids have no gaps, so the size of the list is also the newest id, the only one still writable.
  // The records before it must be sealed.
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(packstore->packfiles.size())}));
  for (std::size_t i = 0; i + 1 < packstore->packfiles.size(); ++i) EXPECT_TRUE(packstore->packfiles[i]->sealed.load());
  if (on_disk()) {
    // A second packstore has to reach the same view from the files alone. It gets the same
    // threshold because a packfile counts as full by comparing its length with it.
    auto reopened = new_packstore(tmp_.path() / "index" / "a3", nullptr, kThreshold);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto back = run_await(read_packfile_payload(reopened, locations[i].pack_file, locations[i].pack_offset,
                                            static_cast<std::uint32_t>(payloads[i]->size())));
      ASSERT_TRUE(back);
      EXPECT_EQ(**back, *payloads[i]) << i;
    }
    EXPECT_EQ(reopened->writable, packstore->writable);
  }
}

TEST_P(PackstoreAppend, ConcurrentAppendsGetDisjointRanges) {
  auto packstore = make();
  asio::io_context ctx;
  constexpr int kAppends = 64;
  // Sized up front, since each coroutine keeps a reference to its element and a growing vector
  // would move them.
  std::vector<std::optional<PackResult<PayloadLocation>>> results(kAppends);
  std::vector<io::SharedBytes> payloads;
  for (int i = 0; i < kAppends; ++i) payloads.push_back(payload(100 + i, static_cast<unsigned>(i)));
  auto one = [](std::shared_ptr<Packstore> ps, io::SharedBytes bytes,
                std::optional<PackResult<PayloadLocation>>& out) -> asio::awaitable<void> {
    out.emplace(co_await append_payload(std::move(ps), std::move(bytes)));
  };
  // One thread runs all 64 coroutines, so they interleave only where an append suspends. Together
  // they hold 8416 bytes, far below the default threshold, which is why packfile 1 is expected for
  // each.
  for (int i = 0; i < kAppends; ++i) asio::co_spawn(ctx, one(packstore, payloads[i], results[i]), asio::detached);
  ctx.run();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (int i = 0; i < kAppends; ++i) {
    ASSERT_TRUE(results[i] && *results[i]);
    const PayloadLocation at = **results[i];
    ASSERT_EQ(at.pack_file, 1u);
    ranges.emplace_back(at.pack_offset, at.pack_offset + payloads[i]->size());
    auto back = run_await(read_packfile_payload(packstore, at.pack_file, at.pack_offset,
                                          static_cast<std::uint32_t>(payloads[i]->size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(**back, *payloads[i]);
  }
  // Results come in spawn order, which need not be the order of placement. Once sorted, the ranges
  // must start at 0 and each begin where the one before ends, which rules out gaps as well as
  // overlaps.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges.front().first, 0u);
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
}

// Drains take whichever packfile is ready next: appends to many packfiles at
// once, from several threads, all land where they were placed.
TEST(PackstoreAppendDrains, AppendsToManyPackfilesAtOnceAllLand) {
  TempDir tmp;
  constexpr int kStores = 24;
  constexpr int kAppendsEach = 40;
  std::vector<std::shared_ptr<Packstore>> stores;
  for (int s = 0; s < kStores; ++s) stores.push_back(new_packstore(tmp.path() / "index" / std::to_string(s)));
  struct Append {
    int store = 0;
    io::SharedBytes bytes;
    std::optional<PackResult<PayloadLocation>> result;
  };
  // Filled completely before the first coroutine starts, because each one holds a reference to its
  // element.
  std::vector<Append> appends;
  for (int s = 0; s < kStores; ++s)
    for (int i = 0; i < kAppendsEach; ++i)
      appends.push_back({s, payload(50 + 37 * i + s, static_cast<unsigned>(s * kAppendsEach + i)), std::nullopt});
  asio::io_context ctx;
  auto one = [](std::shared_ptr<Packstore> ps, Append& a) -> asio::awaitable<void> {
    a.result.emplace(co_await append_payload(std::move(ps), a.bytes));
  };
  for (auto& a : appends) asio::co_spawn(ctx, one(stores[a.store], a), asio::detached);
  std::vector<std::thread> threads;
  // Four threads share one context, so appends to the same packstore may resume on different
  // threads at the same time. Nothing has run before this, as spawning only queued the 960
  // coroutines.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  // The results are plain fields written on those threads, so they may be read only after the
  // join.
  for (auto& t : threads) t.join();
  for (const auto& a : appends) {
    ASSERT_TRUE(a.result && *a.result);
    const PayloadLocation at = **a.result;
    auto back = run_await(read_packfile_payload(stores[a.store], at.pack_file, at.pack_offset,
                                                static_cast<std::uint32_t>(a.bytes->size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(**back, *a.bytes);
  }
}

// Writeback is started a step at a time behind the appends, and a reopened
// packfile starts counting at its length, never from bytes already there.
TEST(PackstoreAppendWriteback, StartsOnceAStepIsWrittenAndNotForOldBytes) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  // Three eighths of a step: two payloads make 6/8, still short of one, while three make 9/8 and
  // start writeback up to 3 * size. The fourth is only 3/8 past that point, so the mark stays
  // there.
  const std::size_t size = kWritebackStep * 3 / 8;
  for (unsigned i = 0; i < 2; ++i) ASSERT_TRUE(run_await(append_payload(packstore, payload(size, i))));
  EXPECT_EQ(packstore->packfiles[0]->writeback_from.load(), 0u) << "less than a step written";
  for (unsigned i = 2; i < 4; ++i) ASSERT_TRUE(run_await(append_payload(packstore, payload(size, i))));
  EXPECT_EQ(packstore->packfiles[0]->writeback_from.load(), 3 * size) << "the step is passed by the third";
  auto reopened = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(load_packstore(reopened)));
  // The four payloads were in the file at load, so counting starts at its full length of 4 * size.
  EXPECT_EQ(reopened->packfiles[0]->writeback_from.load(), 4 * size);
  for (unsigned i = 0; i < 4; ++i) {
    auto back = run_await(read_packfile_payload(reopened, 1, static_cast<std::uint32_t>(i * size),
                                          static_cast<std::uint32_t>(size)));
    ASSERT_TRUE(back);
    // payload() gives the same bytes for the same size and seed, so the expected content can be
    // built again here.
    EXPECT_EQ(**back, *payload(size, i));
  }
}

INSTANTIATE_TEST_SUITE_P(Placement, PackstoreAppend, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("OnDisk") : std::string("InMemory"); });

// The real 3 GiB threshold, with sparse files.
TEST(PackstoreAppendThreshold, PackfileOneByteBelowTheThresholdTakesOneMorePayloadThenSeals) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  // Extending the file writes no data, so a length of almost 3 GiB costs next to no time.
  make_sparse(tmp.path() / "pack" / "1", kSealThreshold - 1);
  auto packstore = new_packstore(tmp.path());
  auto location = run_await(append_payload(packstore, bytes_of("straddles")));
  ASSERT_TRUE(location);
  // What counts is where a payload starts. These 9 bytes begin at 3221225471, one below the
  // threshold, and end at 3221225480, 8 past it, yet stay whole in packfile 1.
  EXPECT_EQ(*location, (PayloadLocation{1, 0xBFFFFFFFu}));
  // The switch is part of the append that crossed the threshold: packfile 2 is listed and on disk
  // before anything is stored in it.
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(packstore->packfiles[0]->sealed.load());
  EXPECT_TRUE(fs::exists(tmp.path() / "pack" / "2"));
  auto back = run_await(read_packfile_payload(packstore, 1, 0xBFFFFFFFu, 9));
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), "straddles");
  auto next = run_await(append_payload(packstore, bytes_of("next")));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (PayloadLocation{2, 0}));
}

TEST(PackstoreAppendFailure, FailedWriteRollsBackTheNewestReservation) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("kept"))));
  // The record keeps its length and its place in the list; only its descriptor changes, so the
  // next append reserves a range as usual and fails at the write.
  packstore->packfiles[0]->file = read_only_file(tmp.path() / "pack" / "1");
  auto failed = run_await(append_payload(packstore, bytes_of("lost")));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().display(), HasSubstr("Failed writing to packstore file"));
  // The append had reserved bytes 4 to 7. No later payload was placed behind them, so the length
  // can drop back to 4 without leaving a hole.
  EXPECT_EQ(packstore->packfiles[0]->data.length, 4u);
  EXPECT_EQ(read_file(tmp.path() / "pack" / "1"), "kept");
}

// An append that stops waiting for its retried write leaves that write to run
// later; the next payload must not be placed where it may still land.
TEST(PackstoreAppendFailure, AbandonedRetriedWriteKeepsItsRange) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("kept"))));
  const fs::path path = tmp.path() / "pack" / "1";
  // Moved out and kept, so that the packfile can be made writable again for the last append.
  io::IoFile writable = std::move(*packstore->packfiles[0]->file);
  // The queued write fails, so the append retries it on the held I/O pool.
  packstore->packfiles[0]->file = read_only_file(path);
  std::optional<PackResult<PayloadLocation>> abandoned;
  {
    // Declared first and so destroyed last: the pool stays held until the context and the signal
    // are gone.
    IoPoolHold hold;
    asio::io_context ctx;
    asio::cancellation_signal signal;
    auto append = [](std::shared_ptr<Packstore> ps,
                     std::optional<PackResult<PayloadLocation>>& out) -> asio::awaitable<void> {
      // By default a co_await in a cancelled coroutine throws, and `out` would stay empty. With
      // that off, append_payload can return the cancellation as its error.
      co_await asio::this_coro::throw_if_cancelled(false);
      out.emplace(co_await append_payload(std::move(ps), bytes_of("lost")));
    };
    asio::co_spawn(ctx, append(packstore, abandoned), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    poll_until_a_job_queues(ctx);
    // A coroutine started by co_spawn reacts only to terminal cancellation unless it is told
    // otherwise. By now the retry is queued on the held pool, so the signal arrives while the
    // append waits for it.
    signal.emit(asio::cancellation_type::terminal);
    ctx.restart();
    // Returns although the retry has not run, since the append no longer waits for it. Leaving the
    // block releases the pool, which then gets to the abandoned write.
    ctx.run();
  }
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(*abandoned);
  packstore->packfiles[0]->file = std::move(writable);
  auto next = run_await(append_payload(packstore, bytes_of("next")));
  ASSERT_TRUE(next) << next.error().display();
  // "kept" fills bytes 0 to 3, and 4 to 7 stay reserved for the abandoned write, so "next" goes to
  // 8. That write had only the read-only descriptor, so its range is a hole that reads as four
  // zero bytes.
  EXPECT_EQ(*next, (PayloadLocation{1, 8}));
  EXPECT_EQ(read_file(path), std::string("kept") + std::string(4, '\0') + "next");
}

// With no writable packfile left (the next one could not be made), an append
// that meets a reset of the list while it waits for the write locks finds the
// list empty: it must read the folder again, not start a list of its own that
// leaves out the folder's other packfiles.
TEST(PackstoreAppendFailure, AppendAfterAResetWithNoWritablePackfileReloadsTheFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pack";
  fs::create_directories(dir);
  write_file(dir / "1", "one");
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  fs::create_directory(dir / "2");  // opening packfile 2 fails
  // Withdraws packfile 1 and then cannot open a successor, which leaves the writable list empty.
  run_void(stop_packfile_writes(packstore, 1));
  ASSERT_TRUE(packstore->writable.empty());
  fs::remove(dir / "2");
  write_file(dir / "2", "two");  // as another process's packfile

  // Separate contexts decide who goes first once the test's read hold ends.
  asio::io_context append_ctx;
  asio::io_context reset_ctx;
  // The two holds stage the append in two steps. With both taken it cannot look at the writable
  // list; once writable_hold is dropped it sees the empty list and goes on to the write locks,
  // where the shared hold stops it.
  auto packfiles_hold = packstore->packfiles_lock.try_lock_shared();
  auto writable_hold = packstore->writable_lock.try_lock();
  ASSERT_TRUE(packfiles_hold && writable_hold);
  std::optional<PackResult<PayloadLocation>> appended;
  // Keeps append_ctx.run() going while the append waits on pool threads.
  auto append_work = asio::make_work_guard(append_ctx);
  auto append = [](std::shared_ptr<Packstore> ps, std::optional<PackResult<PayloadLocation>>& out,
                   decltype(append_work)& work) -> asio::awaitable<void> {
    out.emplace(co_await append_payload(std::move(ps), bytes_of("new")));
    work.reset();
  };
  asio::co_spawn(append_ctx, append(packstore, appended, append_work), asio::detached);
  append_ctx.poll();
  writable_hold.reset();
  append_ctx.restart();
  append_ctx.poll();  // saw no writable packfile; waits for the write locks
  std::optional<PackResult<void>> reset;
  auto do_reset = [](std::shared_ptr<Packstore> ps, std::optional<PackResult<void>>& out) -> asio::awaitable<void> {
    out.emplace(co_await reset_packstore(std::move(ps)));
  };
  asio::co_spawn(reset_ctx, do_reset(packstore, reset), asio::detached);
  reset_ctx.poll();
  ASSERT_FALSE(reset);
  // Both the append and the reset wait at this point. Only reset_ctx runs next, so the reset
  // empties the list while the append has yet to resume.
  packfiles_hold.reset();
  reset_ctx.restart();
  reset_ctx.run();
  ASSERT_TRUE(reset && *reset);
  ASSERT_FALSE(appended);
  append_ctx.restart();
  append_ctx.run();

  ASSERT_TRUE(appended);
  ASSERT_TRUE(*appended) << appended->error().display();
  // Packfile 1 already holds "one", so offset 3 shows that the append went on from the reloaded
  // file and not from an empty record.
  EXPECT_EQ(**appended, (PayloadLocation{1, 3}));
  // Both files had 3 bytes when they were loaded. The first entry is still 3 although packfile 1
  // now holds 6 bytes, so these are lengths at opening, not current ones.
  EXPECT_EQ(packfile_open_lengths(packstore->packfiles), (std::vector<std::uint32_t>{3, 3}));
  auto other = run_await(read_packfile_payload(packstore, 2, 0, 3));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(text_of(*other), "two");
}

TEST(PackstoreAppendFailure, WriteIntoAnInMemoryPackfileIsRefused) {
  // Called directly rather than through append_payload, which also serves packstores in memory, to
  // reach the error for a record that has no file.
  auto written = run_await(write_packfile_at(Packfile::in_memory(1), 0, bytes_of("x")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "Packfile held in memory has no file to write");
}

}  // namespace
}  // namespace vossel::pack::test
