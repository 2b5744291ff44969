/*
 * Tests the set that runs scan tasks on a bounded number of runners. Each spawned task counts
 * itself in a shared Watch while it hops through the pool, then ends with a count, an error or an
 * exception; draining sums the counts or hands back an error. The tests check how many tasks ran,
 * the highest number at once and the drained result.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <stdexcept>
#include <string>

#include "state_test_support.hpp"
#include "vossel/scan/scan_tasks.hpp"
#include "vossel/state/state_errors.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

using state::test::run_on_pool;

// Atomic because tasks on several threads may update it. Tasks hold it by reference, so it must
// outlive the drain.
struct Watch {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran{0};
};

// Counts itself as running across a few hops of the pool, then gives one
// Unchanged count, fails, or throws.
enum class Ending { Count, Fail, Throw };

asio::awaitable<TaskResult> watched_task(Watch& watch, Ending ending) {
  const int now = ++watch.running;
  // Raises the peak without losing a higher one: a failed exchange reloads seen, and the loop ends
  // once seen is at least now.
  for (int seen = watch.most.load(); now > seen && !watch.most.compare_exchange_weak(seen, now);) {
  }
  // Each post gives up the thread, so tasks can overlap and a broken limit would show in the peak.
  for (int hop = 0; hop < 3; ++hop) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Counted down before the ending is chosen, so a failing or throwing task is not taken as still
  // running.
  --watch.running;
  ++watch.ran;
  if (ending == Ending::Throw) throw std::runtime_error("thrown");
  if (ending == Ending::Fail) co_return std::unexpected(state::internal_error("failed on purpose"));
  CounterValues values{};
  values[counter::Unchanged] = 1;
  co_return values;
}

struct Drained {
  std::uint64_t unchanged = 0;
  std::string error;
};

asio::awaitable<Drained> spawn_and_drain(Watch& watch, int tasks, std::size_t runners, int failing, int throwing) {
  JoinSet join(co_await asio::this_coro::executor, runners);
  for (int i = 0; i < tasks; ++i) {
    const Ending ending = i == failing ? Ending::Fail : i == throwing ? Ending::Throw : Ending::Count;
    join.spawn(watched_task(watch, ending));
  }
  ScanCounters counters;
  auto drained = co_await drain_join_set(join, counters);
  co_return Drained{counters.snapshot()[counter::Unchanged], drained ? std::string() : drained.error().display()};
}

TEST(JoinSetTest, RunnersTakeEveryQueuedTaskAndSumTheirCounts) {
  struct Case {
    const char* name;
    int tasks;
    std::size_t runners;
    int failing, throwing;
    const char* error;  // a part of the drained error; empty: none (then every task's count is summed)
  };
  const Case cases[] = {
      {"one runner", 40, 1, -1, -1, ""},
      {"three runners", 200, 3, -1, -1, ""},
      {"more runners than tasks", 5, 16, -1, -1, ""},
      {"a failing task", 60, 3, 17, -1, "failed on purpose"},
      {"a throwing task", 60, 3, -1, 30, "Task failure"},
  };
  for (const Case& c : cases) {
    Watch watch;
    const Drained out = run_on_pool(spawn_and_drain(watch, c.tasks, c.runners, c.failing, c.throwing), 4);
    // Holds for the failing rows too: with one task of 60 failing, all 60 must still run.
    EXPECT_EQ(watch.ran.load(), c.tasks) << c.name;
    EXPECT_LE(watch.most.load(), static_cast<int>(c.runners)) << c.name;
    if (*c.error == 0) {
      EXPECT_EQ(out.error, "") << c.name;
      EXPECT_EQ(out.unchanged, static_cast<std::uint64_t>(c.tasks)) << c.name;
    } else {
      EXPECT_NE(out.error.find(c.error), std::string::npos) << c.name << ": " << out.error;
    }
  }
}

TEST(JoinSetTest, ASetWithoutTasksHasNothingToDrain) {
  auto drain = []() -> asio::awaitable<bool> {
    JoinSet join(co_await asio::this_coro::executor);
    ScanCounters counters;
    auto drained = co_await drain_join_set(join, counters);
    // An empty set must drain without an error and have no result left to take.
    co_return drained.has_value() && !join.try_next();
  };
  EXPECT_TRUE(run_on_pool(drain()));
}

}  // namespace
}  // namespace vossel::scan
