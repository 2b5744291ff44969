/*
 * Checks how packfiles are flushed to disk and withdrawn from writing, watching needs_sync,
 * sync_failed, sealed and the writable list. Simple cases run one coroutine at a time to its end
 * on a new packstore in a temporary folder. Cases where a reset or reload overlaps a stop hold
 * packfiles_lock shared, start each coroutine on its own io_context and poll until both wait. They
 * then drop the hold and run the contexts in the order under test. The tests also overwrite record
 * fields directly, which works because no coroutine is running at that moment.
 */
#include "vossel/pack/packfile_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/detached.hpp>
#include <asio/co_spawn.hpp>

#include "pack_test_support.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/pack/packstore_append.hpp"

namespace vossel::pack::test {
namespace {

using ::testing::HasSubstr;

TEST(PackfileSync, SyncClearsNeedsSyncAndASecondSyncDoesNoIo) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abc"))));
  auto packfile = packstore->packfiles[0];
  EXPECT_TRUE(packfile->needs_sync.load());
  ASSERT_TRUE(run_await(sync_packfiles(packstore)));
  EXPECT_FALSE(packfile->needs_sync.load());
  // Every flush of this descriptor would fail: a success proves no I/O ran.
  packfile->file = unsyncable_file();
  EXPECT_TRUE(run_await(sync_packfile(packfile)));
}

TEST(PackfileSync, FailedSyncWithdrawsThePackfileForGood) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abc"))));
  auto packfile = packstore->packfiles[0];
  // A pipe cannot be fsynced, so the flush fails although the append itself had already gone
  // through the real file. needs_sync is still set from that append, so the sync does try.
  packfile->file = unsyncable_file();

  auto synced = run_await(sync_packfiles(packstore));
  ASSERT_FALSE(synced);
  EXPECT_THAT(synced.error().display(), HasSubstr("Failed syncing packfiles"));
  bool inner_message = false;
  // display() gives the outer message; the cause is the context of some frame in the trace. Frames
  // may lack a context, hence the test before the dereference.
  for (const auto& frame : synced.error().trace().locations)
    if (frame.context && *frame.context == "Failed syncing packstore file") inner_message = true;
  EXPECT_TRUE(inner_message);
  // The bytes still count as unsynced, and the packfile leaves the writable list without being
  // sealed. Packfile 2 takes its place.
  EXPECT_TRUE(packfile->needs_sync.load());
  EXPECT_TRUE(packfile->sync_failed.load());
  EXPECT_FALSE(packfile->sealed.load());
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));

  // The failure is remembered instead of flushing again. On Linux an fsync after a failed one can
  // succeed although the earlier data was lost, so a retry would prove nothing.
  auto again = run_await(sync_packfile(packfile));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Packstore file failed an earlier sync");
  auto next = run_await(append_payload(packstore, bytes_of("de")));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pack_file, 2u);
}

TEST(PackfileSync, StopWritesOnANonWritableIdOnlyMeetsTheTarget) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  write_file(tmp.path() / "pack" / "1", "0123456789");
  auto packstore = new_packstore(tmp.path(), nullptr, 5);  // "1" is full at load
  ASSERT_TRUE(run_await(load_packstore(packstore)));
  ASSERT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));
  // Put both flags in the state that sealing would change, so that a sealing task started for
  // packfile 1 would show up below.
  packstore->packfiles[0]->sealed = false;
  packstore->packfiles[0]->needs_sync = true;
  run_void(stop_packfile_writes(packstore, 1));
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{2}));
  // No sealing task ran for it.
  EXPECT_FALSE(packstore->packfiles[0]->sealed.load());
  EXPECT_TRUE(packstore->packfiles[0]->needs_sync.load());

  // Packfile 2 is the writable one, so this stop does withdraw it: the list moves on to 3, and the
  // record at index 1 (ids start at 1) ends up sealed.
  run_void(stop_packfile_writes(packstore, 2));
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(packstore->packfiles[1]->sealed.load());
}

// A reset that empties the list while a stop waits for the write locks: the
// stop must not start a list of its own that hides the folder's packfiles.
TEST(PackfileSync, StopWritesAfterAResetLeavesTheListToTheNextLoad) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pack";
  fs::create_directories(dir);
  write_file(dir / "1", "one");
  write_file(dir / "2", "two");
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(load_packstore(packstore)));

  // Separate contexts decide who goes first once the test's read hold ends.
  asio::io_context stop_ctx;
  asio::io_context reset_ctx;
  auto packfiles_hold = packstore->packfiles_lock.try_lock_shared();
  ASSERT_TRUE(packfiles_hold);
  bool stopped = false;
  // Keeps stop_ctx.run() from returning while the stop waits for work done outside this context.
  // The coroutine drops the guard as its last step, without which run() would not end.
  auto stop_work = asio::make_work_guard(stop_ctx);
  auto stop = [](std::shared_ptr<Packstore> ps, bool& done, decltype(stop_work)& work) -> asio::awaitable<void> {
    co_await stop_packfile_writes(std::move(ps), 1);
    done = true;
    work.reset();
  };
  asio::co_spawn(stop_ctx, stop(packstore, stopped, stop_work), asio::detached);
  stop_ctx.poll();  // waits for the write locks
  std::optional<PackResult<void>> reset;
  auto do_reset = [](std::shared_ptr<Packstore> ps, std::optional<PackResult<void>>& out) -> asio::awaitable<void> {
    out.emplace(co_await reset_packstore(std::move(ps)));
  };
  asio::co_spawn(reset_ctx, do_reset(packstore, reset), asio::detached);
  reset_ctx.poll();
  ASSERT_FALSE(reset);
  packfiles_hold.reset();
  // A context whose poll ran out of work is stopped, and run() on it would return at once without
  // the restart. Running only reset_ctx here lets the reset empty the list before the stop can act
  // on it.
  reset_ctx.restart();
  reset_ctx.run();
  ASSERT_TRUE(reset && *reset);
  ASSERT_FALSE(stopped);
  stop_ctx.restart();
  stop_ctx.run();
  ASSERT_TRUE(stopped);

  // Packfile 2 was in the folder before the reset and no coroutine here wrote to it, so getting
  // "two" back shows that the list covers the folder again.
  auto other = run_await(read_packfile_payload(packstore, 2, 0, 3));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(text_of(*other), "two");
}

// A reload between a withdrawal and its sealing builds a new record under the
// same id, writable again: sealing that one would keep its appends out of the
// bucket headers' crash check.
TEST(PackfileSync, SealingLeavesARecordAReloadBuiltUnsealed) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  ASSERT_TRUE(run_await(append_payload(packstore, bytes_of("abc"))));
  ASSERT_EQ(packstore->writable, (std::vector<std::uint32_t>{1}));

  // Both writers queue behind the test's read hold; the stop's context runs
  // first, and its sealing then waits behind the queued reload.
  asio::io_context stop_ctx;
  asio::io_context reload_ctx;
  auto packfiles_hold = packstore->packfiles_lock.try_lock_shared();
  ASSERT_TRUE(packfiles_hold);
  bool stopped = false;
  auto stop = [](std::shared_ptr<Packstore> ps, bool& done) -> asio::awaitable<void> {
    co_await stop_packfile_writes(std::move(ps), 1);
    done = true;
  };
  asio::co_spawn(stop_ctx, stop(packstore, stopped), asio::detached);
  stop_ctx.poll();
  std::optional<PackResult<void>> reloaded;
  auto reload = [](std::shared_ptr<Packstore> ps, std::optional<PackResult<void>>& out) -> asio::awaitable<void> {
    // The coroutine keeps its own reference for this first call and gives it away only in the
    // second. A failed reset ends the reload with that error.
    auto reset = co_await reset_packstore(ps);
    if (!reset) {
      out.emplace(std::move(reset));
      co_return;
    }
    out.emplace(co_await load_packstore(std::move(ps)));
  };
  asio::co_spawn(reload_ctx, reload(packstore, reloaded), asio::detached);
  reload_ctx.poll();
  ASSERT_FALSE(stopped);
  ASSERT_FALSE(reloaded);
  // With the hold gone the stop gets its turn. The loop below ends as soon as `stopped` is set, so
  // the sealing still waiting is left for the run() after the reload.
  packfiles_hold.reset();
  while (!stopped) stop_ctx.run_one();
  reload_ctx.restart();
  reload_ctx.run();
  ASSERT_TRUE(reloaded && *reloaded) << (reloaded ? reloaded->error().display() : "not run");
  stop_ctx.restart();
  stop_ctx.run();

  // Packfile 1 holds "abc" and packfile 2 was made by the stop. Both are far below the threshold,
  // so the reload lists both as writable.
  ASSERT_EQ(packstore->packfiles.size(), 2u);
  EXPECT_EQ(packstore->writable, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(packstore->packfiles[0]->sealed.load());
}

TEST(PackfileSync, PendingMarksLoadBeforeSyncing) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  write_file(tmp.path() / "pack" / "1", "abc");
  auto packstore = new_packstore(tmp.path());
  // Nothing is loaded yet, so the mark has no record to apply to and waits in pending_marks. The
  // sync has to load the folder, apply the mark and flush, which leaves the list empty and the
  // flag clear.
  add_pending_mark(*packstore, {1, 3});
  ASSERT_TRUE(run_await(sync_packfiles(packstore)));
  ASSERT_EQ(packstore->packfiles.size(), 1u);
  EXPECT_FALSE(packstore->packfiles[0]->needs_sync.load());
  EXPECT_TRUE(packstore->pending_marks.empty());
}

TEST(PackfileSync, UnloadedPackstoreHasNothingToSync) {
  TempDir tmp;
  auto packstore = new_packstore(tmp.path());
  EXPECT_TRUE(run_await(sync_packfiles(packstore)));
  // Syncing must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(tmp.path() / "pack"));
}

}  // namespace
}  // namespace vossel::pack::test
