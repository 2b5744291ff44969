#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "tw2/projects/project_tasks.hpp"

namespace tw2::projects {
namespace {

// An executor that keeps what it is handed until the test runs it.
struct HeldTasks {
  std::vector<std::function<void()>> held;
  ProjectTasks::Executor executor() {
    return [this](std::function<void()> task) { held.push_back(std::move(task)); };
  }
};

TEST(ProjectTasks, AStoppedGroupStartsNothingAndSkipsWhatWaits) {
  HeldTasks runtime;
  auto tasks = ProjectTasks::create(runtime.executor());
  int ran = 0;
  EXPECT_TRUE(tasks->spawn([&] { ++ran; }));
  EXPECT_TRUE(tasks->spawn([&] { ++ran; }));
  ASSERT_EQ(runtime.held.size(), 2u);
  runtime.held[0]();
  EXPECT_EQ(ran, 1);
  tasks->stop();
  EXPECT_TRUE(tasks->stopped());
  EXPECT_FALSE(tasks->spawn([&] { ++ran; }));
  EXPECT_EQ(runtime.held.size(), 2u) << "nothing handed over after the stop";
  runtime.held[1]();  // its turn comes after the stop
  EXPECT_EQ(ran, 1);
  tasks->wait_idle();
  tasks->join();
}

TEST(ProjectTasks, TasksOutliveTheGroupHarmlessly) {
  HeldTasks runtime;
  int ran = 0;
  {
    auto tasks = ProjectTasks::create(runtime.executor());
    tasks->spawn([&] { ++ran; });
  }
  ASSERT_EQ(runtime.held.size(), 1u);
  runtime.held[0]();  // the group is gone: the task is skipped
  EXPECT_EQ(ran, 0);
}

TEST(ProjectTasks, JoinWaitsForRunningTasksButNotForItsCaller) {
  auto tasks = ProjectTasks::create(nullptr);  // a thread per task
  std::promise<void> started, release;
  auto release_future = release.get_future().share();
  tasks->spawn([&, release_future] {
    started.set_value();
    release_future.wait();
  });
  started.get_future().wait();
  auto joined = std::async(std::launch::async, [&] { tasks->join(); });
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  joined.get();

  // A task that stops and joins its own group does not wait for itself, and
  // the tasks it started before count for `wait_idle`.
  std::atomic<int> chained{0};
  auto group = ProjectTasks::create(nullptr);
  group->spawn([&] {
    group->spawn([&] { ++chained; });
    ++chained;
  });
  group->wait_idle();
  EXPECT_EQ(chained.load(), 2);
  std::promise<void> done;
  group->spawn([&] {
    group->stop();
    group->join();
    done.set_value();
  });
  done.get_future().wait();
  group->join();
  EXPECT_TRUE(group->stopped());
}

}  // namespace
}  // namespace tw2::projects
