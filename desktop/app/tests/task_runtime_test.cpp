// The task runtime's blocking pool: jobs that wait for one another each get a
// thread of their own, the workers stay free meanwhile, and stopping lets the
// queued jobs finish.
#include "tw2/desktop/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "tw2/logging/event.hpp"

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

// Keeps the messages and `error` fields of the events it sees.
struct ErrorCapture final : logging::Collector {
  void collect(const logging::Event& event) override {
    std::string message, error;
    for (const auto& f : event.fields) {
      if (const auto* t = std::get_if<logging::DebugText>(&f.value); t && f.name == "message") message = t->text;
      if (const auto* t = std::get_if<std::string>(&f.value); t && f.name == "error") error = *t;
    }
    std::lock_guard lock(mutex);
    seen.push_back(message + ": " + error);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(TaskRuntime, ATaskThatThrowsEndsOnlyItselfAndIsLogged) {
  auto capture = std::make_shared<ErrorCapture>();
  ASSERT_TRUE(logging::install_collector(capture));
  {
    auto runtime = TaskRuntime::create(1);
    ASSERT_TRUE(runtime) << runtime.error();
    (*runtime)->spawn([] { throw std::runtime_error("task boom"); });
    (*runtime)->spawn([] { throw 7; });
    // One worker: the later task runs only when that worker outlived both.
    std::promise<void> later_ran;
    (*runtime)->spawn([&] { later_ran.set_value(); });
    later_ran.get_future().wait();
  }
  logging::uninstall_collector(capture.get());
  EXPECT_EQ(capture->seen, (std::vector<std::string>{"a runtime task failed: task boom",
                                                      "a runtime task failed: an exception that is not a std::exception"}));
}

}  // namespace
}  // namespace tw2::desktop
