// How a task set reports tasks that end abnormally: the outcome is empty
// and says what ended the task, so that owners can pass the join failure on.

#include "vossel/state/task_group.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <map>
#include <stdexcept>

#include "state_test_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

asio::awaitable<int> ends_with(int kind) {
  if (kind == 1) throw std::runtime_error("walk exploded");
  if (kind == 2) throw std::system_error(asio::error::operation_aborted);
  if (kind == 3) throw 7;
  co_return 42;
}

TEST(TaskGroup, AnAbnormalEndNamesTheJoinFailure) {
  auto collect = []() -> asio::awaitable<std::map<std::string, int>> {
    TaskGroup<int> tasks(co_await asio::this_coro::executor);
    for (int kind = 0; kind < 4; ++kind) tasks.spawn(ends_with(kind));
    std::map<std::string, int> out;
    while (auto done = co_await tasks.next()) {
      if (*done) {
        EXPECT_TRUE(done->fault.empty());
        out["value"] = **done;
      } else {
        out[done->fault] = 0;
      }
    }
    co_return out;
  };
  const auto seen = test::run_on_pool(collect());
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.at("value"), 42);
  EXPECT_TRUE(seen.contains("task panicked: walk exploded"));
  EXPECT_TRUE(seen.contains("task was cancelled"));
  EXPECT_TRUE(seen.contains("task panicked"));
}

}  // namespace
}  // namespace vossel::state
