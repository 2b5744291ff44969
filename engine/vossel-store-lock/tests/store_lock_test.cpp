/*
 * Drives store lock handles through claims, guards and releases on temporary directories, and
 * checks the results both in the handle's state and in the `lock` and `epoch` files on disk. The
 * usual path is open, claim, acknowledge_store_reload, then the end of a scope, which drops the
 * guard and with it the claim. Contention inside the process comes from a second handle on the
 * same directory. Contention between processes comes from a child in the "hold-write" role, which
 * must be heard saying 'L' before a test relies on its lock.
 */
#include "vossel/store_lock/store_lock.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "lock_test_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store_lock {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

// Child: claims the directory for writing, says 'L', holds until stdin closes.
const bool kHoldWriter = test::run_child_role("hold-write", [] {
  // The exit codes tell a failed open (2) from a failed claim (3); tests that wait for the child
  // expect 0.
  auto handle = open_store_lock_directory(std::getenv(test::kDirVariable), true);
  if (!handle) return 2;
  auto guard = testing::run_await(claim_store_lock(*handle, true));
  if (!guard) return 3;
  test::tell_parent('L');
  // `guard` is a local, so the lock lasts until this wait ends and the role returns.
  test::wait_for_stdin_eof();
  return 0;
});

StoreLockHandleRef open_handle(const fs::path& dir, bool retain = true, const StoreLockHandleRef& parent = {}) {
  auto handle = open_store_lock_directory(dir, retain, parent);
  EXPECT_TRUE(handle.has_value());
  return handle.value_or(nullptr);
}

// Waits until the claim is granted, so it suits places where no other process holds the lock;
// contended tests call claim_store_lock or try_claim_store_lock themselves.
StoreLockGuard claim(const StoreLockHandleRef& handle, bool writing) {
  auto guard = run_await(claim_store_lock(handle, writing));
  if (!guard) ADD_FAILURE() << guard.error().display();
  return std::move(*guard);
}

EpochView epoch_on_disk(const fs::path& dir) { return read_store_epoch_file(dir / "epoch"); }

// Whether another descriptor can lock the directory's lock file right now.
bool lock_file_free(const fs::path& dir) {
  // A flock belongs to the open file description, so this fresh descriptor conflicts even with a
  // lock held by this same process. O_CREAT makes a missing lock file count as free.
  const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // LOCK_EX conflicts with shared and exclusive holds alike, so a reading claim also shows as not
  // free; LOCK_NB answers at once instead of waiting.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The flags are atomic because a test flips them while release attempts may read them on another
// thread. The defaults let the file go as soon as the last guard is gone.
class FlagParticipant : public StoreLockParticipant, public StoreBusyCheck {
 public:
  std::atomic<bool> keeps{false};
  std::atomic<bool> ready{true};
  std::atomic<bool> busy{false};
  bool keeps_lock_file() override { return keeps; }
  bool ready_to_release() override { return ready; }
  bool is_busy() override { return busy; }
};

TEST(StoreLockTest, MissingEpochGetsAFreshIdThenCountsUp) {
  testing::TempDir dir;
  auto handle = open_handle(dir.path());
  StoreEpoch first;
  {
    auto guard = claim(handle, true);
    EXPECT_TRUE(guard.changed());  // never seen before
    // Acknowledging records the current state as seen by the handle; without it the second claim
    // below would not count as unchanged.
    guard = acknowledge_store_reload(std::move(guard));
    const auto e = epoch_on_disk(dir.path());
    ASSERT_EQ(e.state, EpochState::Valid);
    EXPECT_EQ(e.epoch.counter, 1u);
    first = e.epoch;
  }
  EXPECT_TRUE(lock_file_free(dir.path()));  // the last guard gave the file up
  {
    auto guard = claim(handle, true);
    EXPECT_FALSE(guard.changed());  // only this handle wrote
    // The writing claim itself advances the epoch, before any release: the id stays and the
    // counter goes from 1 to 2.
    EXPECT_EQ(epoch_on_disk(dir.path()), EpochView::valid({first.id, 2}));
  }
}

TEST(StoreLockTest, DamagedEpochIsReplacedWithAFreshOne) {
  for (std::size_t size : {10u, 20u}) {
    testing::TempDir dir;
    testing::write_file(dir / "epoch", std::string(size, 'x'));
    // A leftover from an interrupted replacement must neither block the new epoch nor survive it.
    testing::write_file(dir / "epoch.new", "leftover");
    auto handle = open_handle(dir.path());
    auto guard = claim(handle, true);
    const auto e = epoch_on_disk(dir.path());
    ASSERT_EQ(e.state, EpochState::Valid) << size;
    // Counting restarts at 1, as for a missing file, since no number can be taken from damaged
    // contents.
    EXPECT_EQ(e.epoch.counter, 1u);
    EXPECT_FALSE(fs::exists(dir / "epoch.new"));
  }
}

TEST(StoreLockTest, ReadingClaimOnAVanishedDirectoryRecreatesItAndReportsChanged) {
  testing::TempDir dir;
  const auto lock_dir = dir / "store";
  fs::create_directories(lock_dir);
  auto handle = open_handle(lock_dir);
  // Removed after the open, so the handle now refers to a directory that is gone and the claim has
  // to make it again.
  fs::remove_all(lock_dir);
  auto guard = claim(handle, false);
  EXPECT_TRUE(guard.changed());
  // Even a reading claim writes an epoch when there is none, so later claims have something to
  // compare with.
  EXPECT_EQ(epoch_on_disk(lock_dir).state, EpochState::Valid);
  // Only claiming brings a directory back; opening one that does not exist fails.
  EXPECT_EQ(open_store_lock_directory(dir / "absent", true).error().os_error, ENOENT);
}

TEST(StoreLockTest, HandlesThroughALinkShareOneState) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto a = open_handle(dir / "real");
  auto b = open_handle(dir / "link");
  // With separate states, the two handles would lock the file through different descriptors and
  // block each other within one process.
  EXPECT_EQ(a->state(), b->state());
  // This guard lives to the end of the test, so the process holds the file throughout and `b` can
  // join that hold.
  auto guard = acknowledge_store_reload(claim(a, true));
  auto joined = try_claim_held_store_lock(b, false);
  EXPECT_FALSE(joined.has_value());  // b has never seen the epoch a wrote
  auto after = claim(b, false);
  EXPECT_TRUE(after.changed());
  after = acknowledge_store_reload(std::move(after));
  // Once `b` has acknowledged the epoch, the same kind of join succeeds, here even for writing.
  EXPECT_TRUE(try_claim_held_store_lock(b, true).has_value());
}

TEST(StoreLockTest, WithoutRetainEveryFileAcquisitionReportsChanged) {
  testing::TempDir dir;
  auto handle = open_handle(dir.path(), false);
  for (int i = 0; i < 3; ++i) {
    // The guard dies at the end of each pass, so every pass acquires the file anew. Only pass 0
    // writes; passes 1 and 2 report a change although nothing was written in between.
    auto guard = claim(handle, i == 0);
    EXPECT_TRUE(guard.changed()) << i;
  }
}

TEST(StoreLockTest, TryClaimIsUnavailableWhileAFullAcquisitionHoldsTheClaimMutex) {
  testing::TempDir dir;
  auto first = open_handle(dir.path());
  auto second = open_handle(dir.path());
  auto guard = claim(first, false);  // a fresh directory: changed, keeps the claim mutex
  ASSERT_TRUE(guard.changed());
  auto tried = run_await(try_claim_store_lock(second, false));
  // The result has two layers: the outer one carries errors, and an empty inner one means the lock
  // is unavailable right now, which is no error.
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->has_value());
  // Acknowledging gives up the claim mutex while the guard keeps its claim, so the next try can
  // join.
  guard = acknowledge_store_reload(std::move(guard));
  tried = run_await(try_claim_store_lock(second, false));
  ASSERT_TRUE(tried.has_value());
  ASSERT_TRUE(tried->has_value());
  EXPECT_TRUE((*tried)->changed());  // second has not seen the state yet
}

TEST(StoreLockTest, HeldGuardPublishesGenerationAndWritingBit) {
  testing::TempDir dir;
  auto handle = open_handle(dir.path());
  auto state = handle->state();
  EXPECT_EQ(state->published_word(), kNoClaimWord);
  {
    auto guard = claim(handle, true);
    EXPECT_EQ(state->published_word(), kNoClaimWord);  // no holder yet
    // Claiming and acknowledging publish nothing; the word changes only when the guard is marked
    // as held.
    guard = mark_store_lock_guard_held(acknowledge_store_reload(std::move(guard)));
    // One word carries both facts: the generation with the writing bit OR-ed in.
    EXPECT_EQ(state->published_word(), state->generation() | kHeldForWritingBit);
    EXPECT_EQ(handle->seen_generation(), state->generation());
  }
  EXPECT_EQ(state->published_word(), kNoClaimWord);
  EXPECT_FALSE(state->holds_lock_file());
}

TEST(StoreLockTest, ParticipantWithUnwrittenChangesKeepsTheFile) {
  testing::TempDir dir;
  auto handle = open_handle(dir.path());
  auto participant = std::make_shared<FlagParticipant>();
  register_store_lock_participant(handle, participant);
  register_store_lock_participant(handle, participant);  // no duplicate
  // Set before the guard is dropped, because the participant is asked at release.
  participant->keeps = true;
  { auto guard = claim(handle, true); }
  EXPECT_TRUE(handle->state()->holds_lock_file());
  EXPECT_FALSE(lock_file_free(dir.path()));
  participant->keeps = false;
  // Clearing the flag releases nothing here by itself; the idle release asks the participant
  // again.
  release_idle_store_lock(handle);
  EXPECT_FALSE(handle->state()->holds_lock_file());
  EXPECT_TRUE(lock_file_free(dir.path()));
}

TEST(StoreLockTest, StoreInUsePastTheWarningKeepsTheFileUntilItIsReady) {
  testing::TempDir dir;
  testing::LogCapture log{base::kLogWarn};
  // The limit is not tied to a handle, so it stays in force until it is set again below. A low
  // value brings the warning within milliseconds instead of minutes.
  set_release_retry_limit(20);
  auto handle = open_handle(dir.path());
  auto participant = std::make_shared<FlagParticipant>();
  register_store_lock_participant(handle, participant);
  participant->ready = false;
  { auto guard = claim(handle, true); }
  // Past the warning the store is still in use: the file stays locked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both polling loops share one 30 second deadline, so a release that never happens fails the
  // checks instead of hanging the test.
  while (log.count("attempts: the store is still in use") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Runs before the checks, and none of the steps above returns early, so tests after this one do
  // not inherit the low limit.
  set_release_retry_limit(60'000);
  EXPECT_EQ(log.count("attempts: the store is still in use"), 1u);
  EXPECT_TRUE(handle->state()->holds_lock_file());
  EXPECT_FALSE(lock_file_free(dir.path()));
  // No release call follows, unlike in the test before: the retries still running in the
  // background must notice the flag.
  participant->ready = true;
  while (handle->state()->holds_lock_file() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(handle->state()->holds_lock_file());
  EXPECT_TRUE(lock_file_free(dir.path()));
}

TEST(StoreLockTest, OtherProcessWriteIsSeenAndAcknowledged) {
  testing::TempDir dir;
  auto handle = open_handle(dir.path());
  { auto guard = acknowledge_store_reload(claim(handle, true)); }
  {
    test::Child child("hold-write", dir.path());
    ASSERT_EQ(child.read_char(), 'L');
    auto tried = run_await(try_claim_store_lock(handle, false));
    ASSERT_TRUE(tried.has_value());
    EXPECT_FALSE(tried->has_value());  // held by the child: unavailable at once
    child.close_stdin();
    // Waiting for the exit makes sure the child's lock is gone before the next claim.
    EXPECT_EQ(child.wait(), 0);
  }
  {
    auto guard = claim(handle, false);
    // The child's writing claim moved the epoch past the one this handle acknowledged.
    EXPECT_TRUE(guard.changed());
    guard = acknowledge_store_reload(std::move(guard));
  }
  auto again = claim(handle, false);
  EXPECT_FALSE(again.changed());
}

TEST(StoreLockTest, WaitingClaimLogsOnceAndSucceedsWhenTheOtherProcessLetsGo) {
  testing::TempDir dir;
  testing::LogCapture log{base::kLogWarn};
  auto handle = open_handle(dir.path());
  test::Child child("hold-write", dir.path());
  ASSERT_EQ(child.read_char(), 'L');
  // The message names the resolved path, so a temporary folder reached through a link must be
  // resolved here too.
  const std::string still_waiting = "Still waiting for lock \"" + (fs::canonical(dir.path()) / "lock").string() +
                                    "\" held by another process after 5 seconds";
  // The other process lets go once the claim has said it still waits (or
  // after a minute, which fails the count below), however slowly the claim
  // got going.
  std::thread releaser([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.count(still_waiting) == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child.close_stdin();
  });
  // Blocks this thread until the child lets go, which is why the release needs a thread of its
  // own.
  auto guard = run_await(claim_store_lock(handle, false));
  releaser.join();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->changed());
  EXPECT_EQ(log.count(still_waiting), 1u);
  EXPECT_EQ(child.wait(), 0);
}

TEST(StoreLockTest, WaitForAnotherProcessCanBeCancelled) {
  testing::TempDir dir;
  auto handle = open_handle(dir.path());
  test::Child child("hold-write", dir.path());
  ASSERT_EQ(child.read_char(), 'L');
  base::CancelSource source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.cancel();
  });
  // The child holds the lock until its stdin is closed further down, so this wait can end only
  // through the cancel.
  auto guard = run_await(claim_store_lock(handle, true, source.token()));
  canceller.join();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().kind, io::IoErrorKind::Cancelled);
  // A count left behind by the cancelled claim would make the state look claimed for good.
  EXPECT_EQ(handle->state()->claim_count(), 0u);
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

// A pool job that runs `body` once.
class BodyJob : public base::PoolJob {
 public:
  explicit BodyJob(std::function<void()> body) : body_(std::move(body)) {}
  // A `body` that throws ends the process, since run() is noexcept.
  void run() noexcept override { body_(); }

 private:
  std::function<void()> body_;
};

// Occupies every worker of `pool` until destroyed; each holder is submitted
// only once the previous one runs, so each start finds no idle worker.
class HeldWorkers {
 public:
  explicit HeldWorkers(base::SyscallPool& pool) {
    for (std::size_t i = 0; i < pool.thread_limit(); ++i) {
      // Shared with the job, because the worker may still be inside count_down() when this pass
      // ends and drops its own reference.
      auto started = std::make_shared<std::latch>(1);
      pool.submit(std::make_shared<BodyJob>([started, release = release_] {
        started->count_down();
        release->wait();
      }));
      started->wait();
    }
  }
  // Opens the latch for all holders at once but does not wait for them to finish; they may return
  // after this object is gone.
  ~HeldWorkers() { release_->count_down(); }

 private:
  // Each job has its own reference, so a worker still in wait() keeps the latch alive past the
  // destructor.
  std::shared_ptr<std::latch> release_ = std::make_shared<std::latch>(1);
};

TEST(StoreLockTest, CancelledClaimWhoseLockAttemptRunsLaterLeavesTheFileFree) {
  testing::TempDir dir;
  auto handle = open_handle(dir.path());
  auto pool = base::io_pool();
  // Every worker busy, so the claim's lock attempt stays queued until after the cancel.
  auto held = std::make_optional<HeldWorkers>(*pool);
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<io::IoResult<StoreLockGuard>> outcome;
  // The coroutine reaches its captures through this closure, so the lambda must be a named local
  // that outlives `io.run()`.
  auto claim_once = [&]() -> asio::awaitable<void> { outcome.emplace(co_await claim_store_lock(handle, true)); };
  asio::co_spawn(io, claim_once(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // Runs the claim up to the point where its lock attempt is queued, then returns; run() would
  // block here, as no worker is free to finish the attempt.
  io.poll();
  ASSERT_EQ(pool->counts().queued, 1u);
  // Coroutines started with co_spawn react to terminal cancellation by default, not to the weaker
  // kinds.
  signal.emit(asio::cancellation_type::terminal);
  // Returns although the attempt is still queued: a cancelled claim does not wait for its pool
  // job.
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, io::IoErrorKind::Cancelled);

  held.reset();
  // Every worker held again: the lock attempt, queued before them, has run.
  held.emplace(*pool);
  held.reset();
  // The late attempt may well have obtained the lock with nobody left to take it, so it has to
  // give it back itself.
  EXPECT_TRUE(lock_file_free(dir.path()));
  EXPECT_EQ(handle->state()->claim_count(), 0u);
}

TEST(StoreLockTest, ParentHeldElsewhereMakesTheChildLockWaitOrBeUnavailable) {
  testing::TempDir dir;
  fs::create_directories(dir / "immutable");
  fs::create_directories(dir / "mutable");
  auto parent = open_handle(dir / "immutable");
  auto child_lock = open_handle(dir / "mutable", true, parent);
  test::Child child("hold-write", dir / "immutable");
  ASSERT_EQ(child.read_char(), 'L');
  // Nothing holds "mutable" itself; the parent's lock, held by the child process, is enough to
  // make the whole claim unavailable.
  auto tried = run_await(try_claim_store_lock(child_lock, true));
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->has_value());
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  auto guard = claim(child_lock, true);
  EXPECT_TRUE(parent->state()->holds_lock_file());  // claimed for reading on the child's behalf
  EXPECT_FALSE(lock_file_free(dir / "immutable"));
}

TEST(StoreLockTest, ResultWithContextWrapsTheFailure) {
  auto failed = store_lock_result_with_context(std::unexpected(io::IoError::from_errno(EACCES)),
                                               "Failed to acquire store lock");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), error_set::KindId::Internal);
  // rfind with position 0 matches only at the start, so this checks that the context comes first
  // and the cause follows it.
  EXPECT_EQ(failed.error().display().rfind("Failed to acquire store lock: ", 0), 0u);
}

}  // namespace
}  // namespace vossel::store_lock
