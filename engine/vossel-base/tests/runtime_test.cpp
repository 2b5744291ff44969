/*
 * Tests a coroutine runtime together with cancellation tokens and background tasks. A typical test
 * builds a small runtime of its own, hands a coroutine to block_on from the test thread and checks
 * the returned result, which holds either the value or a task error. State goes into the
 * coroutines as parameters, often by shared pointer, because some of them go on after the caller
 * has stopped waiting. The background task count is read through a free function that names no
 * runtime, so those tests drain to zero before they end. The process-wide runtimes are tested in
 * child processes, which report through their exit code and stderr.
 */
#include "vossel/base/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "vossel/base/cancel.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::base {
namespace {

using namespace std::chrono_literals;

// Linux limits thread names to 15 characters and a NUL, so the buffer has room to spare.
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::unique_ptr<EngineRuntime> test_runtime(std::size_t workers, std::size_t blocking) {
  // Shared by all runtimes the tests build, so thread numbers go on rising from test to test.
  // Checks should therefore look only at the "test-rt-" prefix.
  static std::atomic<int> counter{0};
  auto rt = EngineRuntime::build_multi_thread(workers, blocking, [] {
    return "test-rt-" + std::to_string(counter++);
  });
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Suspends the coroutine and leaves its thread free for other work. A cancelled wait throws
// std::system_error out of the co_await, which the time limit test relies on.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(EngineRuntime, BlockOnRunsOnWorkersAndReturnsTheValue) {
  auto rt = test_runtime(2, 1);
  auto ran = rt->handle().block_on([]() -> asio::awaitable<std::tuple<int, std::string, bool>> {
    co_await sleep_ms(5);
    co_return std::tuple{5, thread_name(), current_thread_is_runtime_worker()};
  }());
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  auto [value, name, inside] = *ran;
  EXPECT_EQ(value, 5);
  EXPECT_EQ(name.rfind("test-rt-", 0), 0u) << name;
  EXPECT_TRUE(inside);
  // The test thread only waited for the result and must not have picked up a current runtime from
  // doing so.
  EXPECT_FALSE(current_runtime_handle().has_value());
}

TEST(EngineRuntime, EscapedExceptionsReachTheBlockingCallerAsErrors) {
  auto rt = test_runtime(2, 1);
  auto ran = rt->handle().block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("disk on fire");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // call itself, before block_on had anything to run.
    co_return 1;
  }());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind, TaskErrorKind::Failed);
  EXPECT_EQ(ran.error().message, "disk on fire");

  auto current = EngineRuntime::build_current_thread();
  auto driven = current->block_on([]() -> asio::awaitable<void> {
    // Not a std::exception, so there is no what() to take a message from and a fixed text is used
    // instead.
    throw 7;
    co_return;
  }());
  ASSERT_FALSE(driven.has_value());
  EXPECT_EQ(driven.error().message, "unknown exception");
}

TEST(EngineRuntime, SpawnBlockingGivesFailuresAndCancelledWaitsAsErrors) {
  auto rt = test_runtime(2, 1);
  auto h = rt->handle();
  // Two results are nested here: the outer one says whether the coroutine ran, the inner one how
  // the blocking job ended. A throwing job must show up only in the inner one.
  auto failed = h.block_on([](RuntimeHandle h) -> asio::awaitable<TaskResult<int>> {
    co_return co_await h.spawn_blocking<int>([]() -> int { throw std::runtime_error("no such file"); });
  }(h));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().kind, TaskErrorKind::Failed);
  EXPECT_EQ(failed->error().message, "no such file");

  // The work waits on a gate, so only the cancellation can end the wait.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  // Held by shared pointer because the coroutine stores its result after block_on_for has given
  // up, through its own reference.
  auto seen = std::make_shared<std::promise<TaskResult<int>>>();
  auto result = seen->get_future();
  auto timed = h.block_on_for(
      [](RuntimeHandle h, std::shared_future<void> opened,
         std::shared_ptr<std::promise<TaskResult<int>>> seen) -> asio::awaitable<void> {
        // Named, not a temporary inside co_await: g++ 12 destroys a capturing
        // temporary of a co_await expression twice, which would drop the
        // gate's state while the work still waits on it.
        std::move_only_function<int()> job = [opened] {
          opened.wait();
          return 1;
        };
        seen->set_value(co_await h.spawn_blocking<int>(std::move(job)));
      }(h, opened, seen),
      100ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, TaskErrorKind::TimedOut);
  // Waits for the cancelled coroutine to store its result. This has to come before the gate opens,
  // or the job could finish and end the wait with the value 1.
  auto cancelled = result.get();
  // Lets the job return. Until then it occupies the runtime's only blocking thread.
  gate->set_value();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, TaskErrorKind::Cancelled);
}

TEST(EngineRuntime, BlockOnFromItsOwnWorkerDoesNotStarveTheRuntime) {
  // With one worker, blocking it would deadlock unless its duty is handed off.
  auto rt = test_runtime(1, 1);
  auto h = rt->handle();
  auto got = h.block_on([](RuntimeHandle h) -> asio::awaitable<TaskResult<int>> {
    // Blocks the runtime's only worker from inside a coroutine, while the inner coroutine needs a
    // worker both to start and to resume after its sleep.
    co_return h.block_on([]() -> asio::awaitable<int> {
      co_await sleep_ms(10);
      co_return 9;
    }());
  }(h));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, 9);
}

TEST(EngineRuntime, BlockOnForGivesUpAfterTheLimitAndCancels) {
  auto rt = test_runtime(2, 1);
  // Shared with the coroutine, which may still be running when block_on_for returns.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  // Coroutine lambdas take their state as parameters: captures would die with
  // the lambda object before the lazy coroutine runs.
  auto in_time = rt->handle().block_on_for(
      [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
        try {
          // Far longer than the 200 ms limit, so only the cancellation can end it, and it arrives
          // here as an exception.
          co_await sleep_ms(60'000);
        } catch (const std::system_error&) {
          flag->store(true);
        }
      }(cancelled),
      200ms);
  ASSERT_FALSE(in_time.has_value());
  EXPECT_EQ(in_time.error().kind, TaskErrorKind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The other side of the limit: work that finishes in time is a success and does not wait out the
  // 20 s.
  EXPECT_TRUE(rt->handle().block_on_for(sleep_ms(1), 20s));
  // The abandoned coroutine learns of its cancellation on a runtime thread,
  // which a loaded machine may run late.
  EXPECT_TRUE(testing::poll_until([&] { return cancelled->load(); }));
}

TEST(EngineRuntime, SpawnBlockingRunsOnNamedBlockingThreadsWithScope) {
  auto rt = test_runtime(2, 2);
  auto scope = std::make_shared<int>(77);
  auto ran =
      rt->handle().block_on([](std::shared_ptr<int> scope) -> asio::awaitable<std::tuple<std::string, int, bool>> {
        // Sets the scope on the coroutine's side. The job runs on another thread and sees 77 only
        // if spawn_blocking_in_scope carries the scope across.
        TokenStoreScopeGuard guard(scope);
        std::move_only_function<std::pair<std::string, int>()> work = [] {
          auto s = std::static_pointer_cast<int>(current_token_store_scope());
          return std::pair{thread_name(), s ? *s : -1};
        };
        auto r = co_await spawn_blocking_in_scope<std::pair<std::string, int>>(std::move(work));
        // Puts the error text where the thread name belongs, so a failed job shows its message in
        // the name check below.
        if (!r) co_return std::tuple{r.error().message, -1, false};
        // Runs after the co_await, so it shows that the coroutine resumes on a worker and not on
        // the blocking thread that ran the job.
        co_return std::tuple{r->first, r->second, current_thread_is_runtime_worker()};
      }(scope));
  ASSERT_TRUE(ran.has_value());
  auto [name, seen, back_on_worker] = *ran;
  EXPECT_EQ(name.rfind("test-rt-", 0), 0u) << name;
  EXPECT_EQ(seen, 77);
  EXPECT_TRUE(back_on_worker);
  EXPECT_EQ(current_token_store_scope(), nullptr);
}

TEST(EngineRuntime, CurrentThreadRuntimeIsDrivenByTheCaller) {
  auto rt = EngineRuntime::build_current_thread();
  auto caller = std::this_thread::get_id();
  bool same = false;
  bool current = false;
  // References to the test's locals are fine here, because block_on runs the coroutine on this
  // very thread and returns only after it ends.
  auto ran = rt->block_on([](std::thread::id caller, bool& same, bool& current) -> asio::awaitable<void> {
    co_await sleep_ms(5);
    same = std::this_thread::get_id() == caller;
    current = current_runtime_handle().has_value() &&
              current_runtime_handle()->flavor() == RuntimeFlavor::CurrentThread;
  }(caller, same, current));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(same);
  EXPECT_TRUE(current);
}

TEST(EngineRuntime, CurrentThreadRuntimeOwnsItsBlockingThreads) {
  // Work started from its blocking threads (background tasks, nested blocking
  // work, shutdown) must go to this runtime, not to the main one.
  auto rt = EngineRuntime::build_current_thread();
  bool same = false;
  auto ran = rt->block_on([](std::shared_ptr<RuntimeCore> core, bool& same) -> asio::awaitable<void> {
    std::move_only_function<bool()> work = [core] {
      // The blocking thread must know its runtime although it is not one of the runtime's workers,
      // so both facts are checked, along with the identity of the core.
      auto current = current_runtime_handle();
      return current && current->core() == core && current->flavor() == RuntimeFlavor::CurrentThread &&
             !current_thread_is_runtime_worker();
    };
    auto r = co_await current_runtime_handle()->spawn_blocking<bool>(std::move(work));
    // A failed job leaves this false as well, so errors are not mistaken for success.
    same = r && *r;
  }(rt->handle().core(), same));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(same);
}

TEST(EngineRuntime, ShutdownStopsWorkAndLeavesHandlesUsable) {
  auto rt = test_runtime(2, 1);
  auto h = rt->handle();
  rt->shutdown_timeout(1s);
  EXPECT_TRUE(h.is_shut_down());
  // A handle kept past the shutdown must give an error here, not hang.
  EXPECT_FALSE(h.block_on_for(sleep_ms(1), 50ms));
  std::atomic<bool> ran{false};
  h.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  // That something does not run can only be seen by giving it time to run.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
}

TEST(CancelToken, SleepEndsEarlyWhenCancelled) {
  auto rt = test_runtime(2, 1);
  CancelSource source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.cancel();
  });
  // sleep_for gives true when the full time has passed and false when the token ended it. Here 60
  // s are cut short after about 50 ms.
  auto full = rt->handle().block_on(sleep_for(60s, source.token()));
  canceller.join();
  EXPECT_EQ(full, false);
  EXPECT_EQ(rt->handle().block_on(sleep_for(1ms, CancelToken())), true);
  // The source is already cancelled, so even a sleep this short must report false.
  EXPECT_EQ(rt->handle().block_on(sleep_for(1ms, source.token())), false);
}

TEST(CancelToken, CallbacksRunOnceAndRegistrationsDetach) {
  CancelSource source;
  auto token = source.token();
  EXPECT_TRUE(token.can_be_cancelled());
  EXPECT_FALSE(CancelToken().can_be_cancelled());
  int calls = 0, detached_calls = 0;
  // The registration has to be kept: the callback is attached only as long as it lives, as the one
  // dropped at once on the next line shows.
  auto reg = token.on_cancel([&] { ++calls; });
  { auto gone = token.on_cancel([&] { ++detached_calls; }); }
  // Only the call that actually cancels gets true. The second changes nothing and does not run the
  // callbacks again.
  EXPECT_TRUE(source.cancel());
  EXPECT_FALSE(source.cancel());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(detached_calls, 0);
  int late = 0;
  // Registering on a token that is already cancelled runs the callback before on_cancel returns,
  // so a late registration does not miss the event.
  auto reg2 = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(BackgroundTasks, DrainWaitsForEveryTask) {
  auto rt = test_runtime(2, 1);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto spawned = rt->handle().block_on([](std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
    // The delays run from 50 ms down to 10 ms, so the tasks finish in the reverse of the order
    // they were started in.
    for (int i = 0; i < 5; ++i) {
      spawn_background_task([](std::shared_ptr<std::atomic<int>> d, int ms) -> asio::awaitable<void> {
        co_await sleep_ms(ms);
        ++*d;
        // Thrown after the increment by the task with i = 1. All five still count as done, and the
        // drain must neither fail nor stop waiting because of it.
        if (ms == 40) throw std::runtime_error("ignored");
      }(done, 10 * (5 - i)));
    }
    // Ends this coroutine without waiting for the tasks, which go on by themselves and are still
    // counted below.
    co_return;
  }(done));
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(background_task_count(), 5u);
  ASSERT_TRUE(rt->handle().block_on(drain_background_tasks()).has_value());
  EXPECT_EQ(done->load(), 5);
  EXPECT_EQ(background_task_count(), 0u);
}

TEST(BackgroundTasks, DrainWaitsForTasksTheAwaitedOnesSpawn) {
  auto rt = test_runtime(2, 1);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto spawned = rt->handle().block_on([](std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
    spawn_background_task([](std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<void> {
      // The second task does not exist until this sleep is over. A drain that waited only for the
      // tasks present at its start would return with done at 1 instead of 2.
      co_await sleep_ms(10);
      // Started while the drain waits for this one: a flush starting its write-back.
      spawn_background_task([](std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<void> {
        co_await sleep_ms(20);
        ++*d;
      }(d));
      ++*d;
    }(done));
    co_return;
  }(done));
  ASSERT_TRUE(spawned.has_value());
  ASSERT_TRUE(rt->handle().block_on(drain_background_tasks()).has_value());
  EXPECT_EQ(done->load(), 2);
  EXPECT_EQ(background_task_count(), 0u);
}

TEST(BackgroundTasks, ATaskMayAddAnotherBeforeItFirstWaits) {
  // One worker: the added task can only start once the adding coroutine yields.
  auto rt = test_runtime(1, 1);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto started_within_add = rt->handle().block_on([](std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<bool> {
    auto started = std::make_shared<std::atomic<bool>>(false);
    spawn_background_task([](std::shared_ptr<std::atomic<int>> d,
                             std::shared_ptr<std::atomic<bool>> s) -> asio::awaitable<void> {
      s->store(true);
      // No suspension before this: a close handing its write-back on.
      spawn_background_task([](std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<void> {
        ++*d;
        co_return;
      }(d));
      ++*d;
      co_return;
    }(done, started));
    // Read with no suspension since the task was added. On the single worker it can only be true
    // if adding a task ran it inside the call, which must not happen.
    co_return started->load();
  }(done));
  ASSERT_TRUE(started_within_add.has_value());
  EXPECT_FALSE(*started_within_add);
  ASSERT_TRUE(rt->handle().block_on(drain_background_tasks()).has_value());
  EXPECT_EQ(done->load(), 2);
  EXPECT_EQ(background_task_count(), 0u);
}

// The process-wide runtimes are built once per process, so these run in a
// child process of their own.
void log_to_stderr(std::uint32_t level, const char* target, std::size_t tl, const char* msg, std::size_t ml) {
  // The texts come with explicit lengths and need not end in a NUL. The level is printed as a
  // number, which is what the patterns below match.
  std::fprintf(stderr, "[%u %.*s] %.*s\n", level, static_cast<int>(tl), target, static_cast<int>(ml), msg);
}

class MainRuntimeProcess : public ::testing::Test {
 protected:
  // In this style the child starts the test binary afresh instead of going on from a fork of a
  // process that may already have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MainRuntimeProcess, BuildLogsPlanAndRetiredVariables) {
  // ok collects the checks, because an assertion in the child would not reach the parent, and
  // becomes the exit code. The plan is checked before net_runtime_handle is called, since building
  // the main runtime must not start the net one. The pattern also fixes the log order: the notice
  // about the retired variable, then the core runtime, and the net runtime last.
  EXPECT_EXIT(
      {
        setenv("VOSSEL_WORKER_THREADS", "12", 1);
        setenv("VOSSEL_MAX_THREADS", "0", 1);
        setenv("VOSSEL_IO_POOL_THREADS", "6", 1);
        set_max_log_level(kLogTrace);
        install_vossel_log_sink(log_to_stderr);
        auto h = main_runtime_handle();
        auto plan = main_runtime_plan();
        bool ok = plan && plan->syscall_pool == 6 && syscall_pool_size_slot() == 6u &&
                  io_pool()->thread_limit() == 6 && !net_runtime_started();
        auto name = h.block_on([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
        ok = ok && name && name->rfind("vossel-rt-", 0) == 0;
        auto net = net_runtime_handle();
        auto net_name = net.block_on([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
        ok = ok && net_name && net_name->rfind("vossel-net-", 0) == 0;
        ok = ok && current_or_main_runtime_handle().core() == h.core();
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[4 vossel_base::runtime\\] VOSSEL_WORKER_THREADS is no longer used, size the runtime with "
      "VOSSEL_MAX_THREADS\n\\[2 vossel_base::runtime\\] Core runtime: [0-9]+ workers, 2 blocking; "
      "syscall pool: 6\n(.|\n)*\\[2 vossel_base::runtime\\] Net runtime: 2 workers");
}

TEST_F(MainRuntimeProcess, PoolCreatedFirstKeepsItsOwnSize) {
  // The pool exists with a limit of 3 before the variable changes to 9. Building the main runtime
  // afterwards must neither resize the pool nor replace it.
  EXPECT_EXIT(
      {
        setenv("VOSSEL_IO_POOL_THREADS", "3", 1);
        auto pool = io_pool();
        setenv("VOSSEL_IO_POOL_THREADS", "9", 1);
        main_runtime_handle();
        std::_Exit(pool->thread_limit() == 3 && io_pool()->thread_limit() == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vossel::base
