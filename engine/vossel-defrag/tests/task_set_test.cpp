// Collecting a task set's outcomes all at once: the wait ends only when no
// task is left running, and every outcome, a failure and a throw included,
// is still there to take afterwards.

#include "vossel/defrag/task_set.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <stdexcept>

#include "vossel/testing/await.hpp"

namespace vossel::defrag {
namespace {

// Yields `hops` times before it ends as `kind` says: 0 succeeds, 1 fails,
// 2 throws.
asio::awaitable<TaskResult> hop_then_end(int hops, int kind, std::atomic<int>& ended) {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < hops; ++i) co_await asio::post(executor, asio::use_awaitable);
  ++ended;
  if (kind == 2) throw std::runtime_error("thrown");
  if (kind == 1) co_return std::unexpected(StorageError::internal("failed"));
  co_return TaskResult{};
}

struct Collected {
  int ended_at_return = 0;
  std::size_t running_at_return = 0;
  int succeeded = 0, failed = 0, panicked = 0;
};

asio::awaitable<Collected> spawn_and_collect(int tasks, std::atomic<int>& ended) {
  const auto executor = co_await asio::this_coro::executor;
  TaskSet set;
  for (int i = 0; i < tasks; ++i) {
    auto task = hop_then_end(1 + 7 * i, i % 3, ended);
    set.spawn(executor, std::move(task));
  }
  auto waiting = set.all_finished();
  co_await std::move(waiting);
  Collected out;
  out.ended_at_return = ended.load();
  out.running_at_return = set.running();
  while (auto outcome = set.try_next()) {
    if (outcome->panicked()) ++out.panicked;
    else if (*outcome->result) ++out.succeeded;
    else ++out.failed;
  }
  co_return out;
}

TEST(TaskSetTest, AllFinishedWaitsForEveryTaskAndKeepsTheirOutcomes) {
  const struct {
    int tasks, succeeded, failed, panicked;
  } cases[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {7, 3, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tasks);
    std::atomic<int> ended{0};
    auto collected = vossel::testing::run_on_pool(spawn_and_collect(c.tasks, ended), 4);
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->ended_at_return, c.tasks);
    EXPECT_EQ(collected->running_at_return, 0u);
    EXPECT_EQ(collected->succeeded, c.succeeded);
    EXPECT_EQ(collected->failed, c.failed);
    EXPECT_EQ(collected->panicked, c.panicked);
  }
}

}  // namespace
}  // namespace vossel::defrag
