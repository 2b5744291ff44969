#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "io_test_support.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_file.hpp"

namespace vossel::io::test {
namespace {

// Holds every thread of the I/O pool until released (or until a minute has
// passed, so a regression fails instead of hanging).
class IoPoolOccupation {
 public:
  // One blocker per thread the pool may have: once each runs or some wait in
  // the queue, no thread of the pool is free (slots lent to walks of earlier
  // tests count as taken too).
  IoPoolOccupation() : pool_(base::io_pool()) {
    threads_ = pool_->thread_limit();
    for (std::size_t i = 0; i < threads_; ++i) pool_->submit(std::make_shared<Blocker>(state_));
    std::unique_lock guard(state_->lock);
    state_->changed.wait_for(guard, std::chrono::minutes(1), [&] { return state_->running > 0; });
    wait_full(guard);
  }
  ~IoPoolOccupation() { release(); }

  // Waits for the state rather than sampling it: a worker takes its blocker
  // off the queue before the blocker counts itself as running, so in between
  // the last queued blocker is in neither count.
  bool all_held() const {
    std::unique_lock guard(state_->lock);
    wait_full(guard);
    return full_locked() && !state_->gave_up;
  }
  // True when every thread was still held up to this call.
  bool release() {
    std::lock_guard guard(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
    return !state_->gave_up;
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::size_t running = 0;
    bool released = false;
    bool gave_up = false;
  };
  struct Blocker : base::PoolJob {
    explicit Blocker(std::shared_ptr<State> s) : state(std::move(s)) {}
    void run() noexcept override {
      std::unique_lock guard(state->lock);
      ++state->running;
      state->changed.notify_all();
      if (!state->changed.wait_for(guard, std::chrono::minutes(1), [&] { return state->released; }))
        state->gave_up = true;
    }
    std::shared_ptr<State> state;
  };
  bool full_locked() const { return state_->running == threads_ || pool_->counts().queued > 0; }
  // The pool's counts signal nothing: they are looked at again every few
  // milliseconds, for at most a minute.
  void wait_full(std::unique_lock<std::mutex>& guard) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!full_locked() && !state_->gave_up && std::chrono::steady_clock::now() < limit)
      state_->changed.wait_for(guard, std::chrono::milliseconds(5));
  }

  std::shared_ptr<base::SyscallPool> pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::size_t threads_ = 0;
};

// Flushes wait for the device with a thread each: on threads of their own,
// they finish while every I/O pool thread is taken, and a burst of them
// cannot starve the reads and writes that feed them.
TEST(SyncPool, FlushesFinishWhileEveryIoPoolThreadIsTaken) {
  TempDir dir;
  const PsyncBackend backend;
  FileOpenOptions options;
  options.write = true;
  options.create = true;
  auto fd = backend.open((dir / "open").string(), options);
  ASSERT_TRUE(fd.has_value()) << fd.error().display();
  ASSERT_TRUE(backend.write_all_at((*fd)->get(), *bytes_of("held"), 0).has_value());
  const IoFile file(std::move(*fd), default_io_driver());

  IoPoolOccupation occupied;
  ASSERT_TRUE(occupied.all_held());
  auto synced = run_await(file.sync());
  EXPECT_TRUE(synced.has_value()) << synced.error().display();
  auto whole = run_await(io_driver_write_whole_file(default_io_driver(), dir / "whole", bytes_of("whole"), true));
  EXPECT_TRUE(whole.has_value()) << whole.error().display();
  auto replaced = run_await(io_driver_replace_file(default_io_driver(), dir / "replaced", dir / "replaced.tmp",
                                                   bytes_of("replaced"), true, true));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  EXPECT_TRUE(occupied.release()) << "a flush waited for an I/O pool thread";
  EXPECT_EQ(read_file(dir / "whole"), "whole");
  EXPECT_EQ(read_file(dir / "replaced"), "replaced");
  EXPECT_FALSE(fs::exists(dir / "replaced.tmp"));
  EXPECT_NE(fs::status(dir / "replaced").permissions() & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
}  // namespace vossel::io::test
