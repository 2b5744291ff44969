// The task runtime's blocking pool: jobs that wait for one another each get a
// thread of their own, the workers stay free meanwhile, and stopping lets the
// queued jobs finish.
#include "tw2/desktop/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace tw2::desktop {
namespace {

TEST(TaskRuntime, BlockingJobsGetThreadsOfTheirOwnAndStopWaitsForThem) {
  auto runtime = TaskRuntime::create(2);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ((*runtime)->worker_count(), 2u);
  constexpr int kJobs = 16;
  std::latch met(kJobs);
  std::atomic<int> done{0};
  // Each job waits until all of them run: only a pool that grows gets there.
  for (int i = 0; i < kJobs; ++i)
    (*runtime)->spawn_blocking([&] {
      met.arrive_and_wait();
      ++done;
    });
  std::promise<void> task_ran;
  (*runtime)->spawn([&] { task_ran.set_value(); });
  task_ran.get_future().wait();
  (*runtime)->stop();
  EXPECT_EQ(done.load(), kJobs);
  bool late = false;
  (*runtime)->spawn_blocking([&] { late = true; });
  EXPECT_FALSE(late) << "a job handed over after the stop is dropped";
}

}  // namespace
}  // namespace tw2::desktop
