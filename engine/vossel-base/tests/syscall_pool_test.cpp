/*
 * Checks a pool of worker threads for blocking calls, the environment setting that sizes it, and
 * the awaitable operations built on it. The pool cases submit closures wrapped as jobs, hold them
 * at a gate where workers must be pinned at a known point, and poll the pool's counts, since
 * workers change state on their own time. The task cases send an operation to a worker and check
 * how its result, exception or abandonment reaches the awaiting side. Jobs refer to locals of the
 * test, so a case has to wait for them, or close the pool, before those locals go.
 */
#include "vossel/base/syscall_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vossel/base/syscall_task.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::base {
namespace {

using namespace std::chrono_literals;

using testing::poll_until;
using testing::run_await;

// Adapts a closure to the pool's job interface. run() is noexcept, so an exception that leaves the
// closure ends the process; closures passed here must not throw.
class FnJob : public PoolJob {
 public:
  explicit FnJob(std::function<void()> f) : f_(std::move(f)) {}
  void run() noexcept override { f_(); }

 private:
  std::function<void()> f_;
};

// The default idle time of 10 s keeps workers around for the length of an ordinary case. Cases
// about workers leaving pass a short one, such as 1 ms or 100 ms.
SyscallPoolOptions limit(std::size_t threads, std::chrono::milliseconds idle = 10s) {
  SyscallPoolOptions o;
  o.thread_limit = threads;
  o.idle_timeout = idle;
  return o;
}

std::shared_ptr<PoolJob> job(std::function<void()> f) { return std::make_shared<FnJob>(std::move(f)); }

// A gate that jobs can wait on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The predicate lets a job that arrives after the opening pass straight through and ignores
  // spurious wake-ups. A gate never closes again, so each case needs its own.
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(m);
    open = true;
    // Wakes all waiters, since several jobs can be held at one gate, as with the four workers of
    // the lent-slots case.
    cv.notify_all();
  }
};

// The fallback passed in is 6, a number no accepted row yields, so a result of 6 shows that the
// value was refused or treated as unset. Rows 1 and 128 are the ends of the accepted range, 0 and
// 129 the first values beyond them.
TEST(IoPoolThreadsSetting, ParsesValuesAndRefusesBadOnes) {
  struct Case {
    std::optional<std::string> value;
    std::size_t threads;
    // Empty when nothing is to be reported, which covers accepted values, an unset variable and
    // text that is not valid.
    std::optional<std::string> warning;
  };
  const std::string tail = "; using the default pool size instead";
  const Case cases[] = {
      {std::nullopt, 6, std::nullopt},
      {" 8 ", 8, std::nullopt},
      {"\t8\n", 8, std::nullopt},
      {"\xC2\xA0" "8" "\xE3\x80\x80", 8, std::nullopt},
      {"+8", 8, std::nullopt},
      {"128", 128, std::nullopt},
      {"1", 1, std::nullopt},
      {"-8", 6,
       "vossel-io: unsupported VOSSEL_IO_POOL_THREADS \"-8\": invalid digit found in string "
       "(expected a whole number of threads)" + tail},
      {"8x", 6,
       "vossel-io: unsupported VOSSEL_IO_POOL_THREADS \"8x\": invalid digit found in string "
       "(expected a whole number of threads)" + tail},
      {"+", 6,
       "vossel-io: unsupported VOSSEL_IO_POOL_THREADS \"+\": invalid digit found in string "
       "(expected a whole number of threads)" + tail},
      {"  ", 6,
       "vossel-io: unsupported VOSSEL_IO_POOL_THREADS \"  \": cannot parse integer from empty "
       "string (expected a whole number of threads)" + tail},
      {"99999999999999999999999", 6,
       "vossel-io: unsupported VOSSEL_IO_POOL_THREADS \"99999999999999999999999\": number too "
       "large to fit in target type (expected a whole number of threads)" + tail},
      // The first offending character decides: an overflow before a stray one.
      {"99999999999999999999999x", 6,
       "vossel-io: unsupported VOSSEL_IO_POOL_THREADS \"99999999999999999999999x\": number too "
       "large to fit in target type (expected a whole number of threads)" + tail},
      {"9x99999999999999999999999", 6,
       "vossel-io: unsupported VOSSEL_IO_POOL_THREADS \"9x99999999999999999999999\": invalid digit "
       "found in string (expected a whole number of threads)" + tail},
      {"00000000000000000000000008", 8, std::nullopt},
      {"0", 6, "vossel-io: VOSSEL_IO_POOL_THREADS must be at least 1; a pool of 0 threads runs nothing" + tail},
      {"129", 6, "vossel-io: VOSSEL_IO_POOL_THREADS of 129 exceeds the 128-thread ceiling" + tail},
      {"\xFF" "8", 6, std::nullopt},  // not valid text: treated as unset
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call.
    auto got = parse_io_pool_threads(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, 6);
    EXPECT_EQ(got.threads, c.threads) << c.value.value_or("<unset>");
    EXPECT_EQ(got.warning, c.warning) << c.value.value_or("<unset>");
  }
}

// Runs in a child because the environment and standard error belong to the whole process. The
// value 129 is refused with one line and gives the default; " +7 " is then read as 7 in silence.
// The pattern is anchored at both ends, so a second line would fail it.
TEST(IoPoolThreadsSetting, RefusedValueWritesOneLineToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VOSSEL_IO_POOL_THREADS", "129", 1);
        bool ok = read_io_pool_threads_env() == default_io_pool_threads();
        setenv("VOSSEL_IO_POOL_THREADS", " +7 ", 1);
        ok = ok && read_io_pool_threads_env() == 7;
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^vossel-io: VOSSEL_IO_POOL_THREADS of 129 exceeds the 128-thread ceiling; using the default pool size "
      "instead\n$");
}

// The expected values fit two threads per processor with a cap of 16: 4 gives 8, 8 gives 16, and
// 64 stays at 16 instead of 128. An unknown processor count gives 4.
TEST(IoPoolThreadsSetting, DefaultFollowsProcessorCount) {
  EXPECT_EQ(default_io_pool_threads_for(4), 8u);
  EXPECT_EQ(default_io_pool_threads_for(8), 16u);
  EXPECT_EQ(default_io_pool_threads_for(64), 16u);
  EXPECT_EQ(default_io_pool_threads_for(std::nullopt), 4u);
}

TEST(SyscallPool, HundredJobsStartAtMostLimitWorkers) {
  auto pool = SyscallPool::create(limit(4));
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, peak{0}, finished{0};
  Gate gate;
  // Jobs stop at the closed gate, so no worker becomes free during the submissions. With a limit
  // of 4, at most four jobs are held there and the other 96 or more stay queued.
  for (int i = 0; i < 100; ++i) {
    pool->submit(job([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless another worker has already stored as much. A failed exchange
      // reloads seen, so the loop ends once peak is at least now.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lk(m);
        threads.insert(std::this_thread::get_id());
      }
      gate.wait();
      --running;
      ++finished;
    }));
    EXPECT_LE(pool->counts().live, 4u);
  }
  gate.release();
  ASSERT_TRUE(poll_until([&] { return finished.load() == 100; }));
  // Read without the lock: each job inserts its thread id before it counts itself finished, and
  // all 100 have done so.
  EXPECT_LE(threads.size(), 4u);
  EXPECT_LE(peak.load(), 4);
}

// The limit of one worker makes the order of starting visible; with two, jobs taken in order could
// still reach the lock in another order.
TEST(SyscallPool, JobsStartInSubmissionOrder) {
  auto pool = SyscallPool::create(limit(1));
  std::mutex m;
  std::vector<int> started;
  std::atomic<int> finished{0};
  for (int i = 0; i < 100; ++i) {
    pool->submit(job([&, i] {
      {
        std::lock_guard lk(m);
        started.push_back(i);
      }
      ++finished;
    }));
  }
  ASSERT_TRUE(poll_until([&] { return finished.load() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(started[i], i);
}

TEST(SyscallPool, SubmitFirstRunsAheadOfQueuedJobs) {
  auto pool = SyscallPool::create(limit(1));
  Gate gate;
  std::mutex m;
  std::vector<int> started;
  std::atomic<int> finished{0};
  // The number is captured by value because the parameter is gone by the time the job runs; the
  // rest refers to locals of the test.
  const auto record = [&](int i) {
    return job([&, i] {
      {
        std::lock_guard lk(m);
        started.push_back(i);
      }
      ++finished;
    });
  };
  // Keeps the only worker busy while the others queue up. Should the worker not have taken this
  // job yet, job 3 merely goes ahead of it as well, and the recorded order is still 3, 1, 2.
  pool->submit(job([&] {
    gate.wait();
    ++finished;
  }));
  pool->submit(record(1));
  pool->submit(record(2));
  pool->submit_first(record(3));
  gate.release();
  // Four, not three: the gate job counts itself too but records no number.
  ASSERT_TRUE(poll_until([&] { return finished.load() == 4; }));
  EXPECT_EQ(started, (std::vector<int>{3, 1, 2}));
}

TEST(SyscallPool, IdleWorkerTakesBurstWithoutNewThreads) {
  // The pool promises this for jobs submitted before the idle worker wakes: a
  // worker that woke in between is no longer idle, and a new one is due. Both
  // jobs still queued after the two submissions shows the worker had not
  // woken; a round where it had proves nothing and is run again.
  int rounds = 0;
  bool burst_met_sleeping_worker = false;
  while (!burst_met_sleeping_worker && rounds < 200) {
    ++rounds;
    std::atomic<int> starts{0};
    SyscallPoolOptions options = limit(8);
    // Stands in for the pool's own thread start so that starts can be counted. Returning true
    // reports that a thread now runs the body; the failed-start case returns false instead.
    options.start_thread = [&](std::string name, std::size_t, std::function<void()> body) {
      ++starts;
      std::thread([name, body = std::move(body)] { body(); }).detach();
      return true;
    };
    auto pool = SyscallPool::create(options);
    std::atomic<int> done{0};
    pool->submit(job([&] { ++done; }));
    // The job's count alone is not enough, as it rises before the worker has gone back to its idle
    // wait.
    ASSERT_TRUE(poll_until([&] { return done.load() == 1 && pool->counts().idle == 1; }));
    std::mutex m;
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 2; ++i)
      pool->submit(job([&] {
        std::lock_guard lk(m);
        ran_on.insert(std::this_thread::get_id());
        ++done;
      }));
    // Taken directly after the burst, as one snapshot: the queue length decides whether this round
    // counts, and the live and idle numbers are only meaningful together with it.
    const SyscallPoolCounts after_burst = pool->counts();
    burst_met_sleeping_worker = after_burst.queued == 2;
    if (burst_met_sleeping_worker) {
      EXPECT_EQ(after_burst.live, 1u);
      EXPECT_EQ(after_burst.idle, 1u);
    }
    ASSERT_TRUE(poll_until([&] { return done.load() == 3; }));
    // The worker may still be unlocking `m` when `done` says 3.
    EXPECT_TRUE(pool->close(std::chrono::seconds(30)));
    if (burst_met_sleeping_worker) {
      // Checked after the close, so a thread started late for the burst would be counted as well.
      EXPECT_EQ(starts.load(), 1);
      EXPECT_EQ(ran_on.size(), 1u);
    }
  }
  EXPECT_TRUE(burst_met_sleeping_worker) << "the idle worker woke inside every burst of " << rounds << " rounds";
}

// Each submission wakes a different idle worker: two jobs that can only end
// together need both idle workers, and no thread is started for them.
TEST(SyscallPool, TwoJobsWakeTwoDifferentIdleWorkers) {
  std::atomic<int> starts{0};
  // Idle waits longer than the jobs' own: a worker left asleep is not
  // rescued by its wait ending.
  SyscallPoolOptions options = limit(8, 120s);
  options.start_thread = [&](std::string, std::size_t, std::function<void()> body) {
    ++starts;
    std::thread(std::move(body)).detach();
    return true;
  };
  auto pool = SyscallPool::create(options);
  // Two workers exist once two jobs run at once.
  std::atomic<int> arrived{0};
  // A job returns true only if the target number of arrivals is reached while it waits. After 30 s
  // it gives up and returns false, so a failing case still ends.
  auto meet = [&arrived](int target) {
    ++arrived;
    return poll_until([&] { return arrived.load() >= target; }, 30s);
  };
  std::atomic<int> met{0};
  // With a target of 2, neither job can end before the other has started, which takes two workers.
  for (int i = 0; i < 2; ++i) pool->submit(job([&] { met += meet(2) ? 1 : 0; }));
  ASSERT_TRUE(poll_until([&] { return met.load() == 2 && pool->counts().idle == 2; }));
  ASSERT_EQ(starts.load(), 2);
  // The arrival count is not reset, so the target is 4: two from the first pair plus these two.
  // One worker alone would stop at 3.
  for (int i = 0; i < 2; ++i) pool->submit(job([&] { met += meet(4) ? 1 : 0; }));
  // Waits 60 s, longer than the jobs' own 30 s.
  ASSERT_TRUE(poll_until([&] { return met.load() == 4; }, 60s)) << "a wake-up went to a worker already woken";
  EXPECT_EQ(starts.load(), 2);
  EXPECT_TRUE(pool->close(30s));
}

// Workers whose idle wait ends as jobs arrive: every job still runs, from
// several submitting threads at once.
TEST(SyscallPool, JobsArrivingAsIdleWaitsEndAllRun) {
  // An idle time of 1 ms makes workers leave throughout the run, so submissions keep meeting a
  // worker that is about to go.
  auto pool = SyscallPool::create(limit(4, 1ms));
  std::atomic<int> done{0};
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      // Each thread pauses on a different round, for 900, 950, 1000 or 1050 microseconds by its
      // number, which spreads the submissions around the 1 ms idle limit.
      for (int i = 0; i < kRounds; ++i) {
        pool->submit(job([&] { ++done; }));
        // Now and then long enough for the workers' 1 ms idle wait to end.
        if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900 + 50 * t));
      }
    });
  }
  for (auto& s : submitters) s.join();
  // All 4 x 300 = 1200 jobs must have run; a job left in the queue by a departing worker would
  // keep the count short.
  EXPECT_TRUE(poll_until([&] { return done.load() == kThreads * kRounds; }, 60s)) << done.load();
  EXPECT_TRUE(pool->close(30s));
}

TEST(SyscallPool, IdleWorkersExitAndNextStartTakesNextNumber) {
  std::atomic<int> counter{0};
  std::mutex m;
  std::vector<std::string> names;
  SyscallPoolOptions options = limit(2, 100ms);
  // Each call hands out a new number, so the names also show how many threads were started.
  options.name_source = [&] { return "t-" + std::to_string(counter++); };
  options.start_thread = [&](std::string name, std::size_t, std::function<void()> body) {
    std::thread([name, body = std::move(body), &m, &names] {
      {
        std::lock_guard lk(m);
        names.push_back(name);
      }
      body();
    }).detach();
    return true;
  };
  auto pool = SyscallPool::create(options);
  std::atomic<int> done{0};
  pool->submit(job([&] { ++done; }));
  ASSERT_TRUE(poll_until([&] { return done.load() == 1; }));
  // The first worker must be gone before the next submission. If it were still idle it could take
  // the second job, and "t-1" would never be started.
  ASSERT_TRUE(poll_until([&] { return pool->counts().live == 0; }));
  pool->submit(job([&] { ++done; }));
  ASSERT_TRUE(poll_until([&] { return done.load() == 2; }));
  ASSERT_TRUE(poll_until([&] { return pool->counts().live == 0; }));
  std::lock_guard lk(m);
  EXPECT_EQ(names, (std::vector<std::string>{"t-0", "t-1"}));
}

TEST(SyscallPool, WorkerThreadsCarryTheIoName) {
  auto pool = SyscallPool::create(limit(1));
  std::promise<std::string> name;
  // The promise hands the name to the test thread, which blocks on the future until the worker has
  // set it. Linux thread names hold at most 15 characters, so the buffer has room to spare.
  pool->submit(job([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  }));
  auto got = name.get_future().get();
  // Only a match at position 0 gives 0, so this checks the prefix and leaves the rest of the name
  // open.
  EXPECT_EQ(got.rfind("vossel-io-", 0), 0u) << got;
}

TEST(SyscallPool, LendingIsBoundedByHalfTheLimit) {
  auto pool = SyscallPool::create(limit(16));
  PoolThreadLoan loan(pool);
  // A request is granted in part: half of 16 is 8, so 100 asked gives 8, and the next request gets
  // 0.
  EXPECT_EQ(loan.borrow(100), 8u);
  EXPECT_EQ(loan.borrow(1), 0u);
  EXPECT_EQ(pool->counts().borrowed, 8u);
  loan.give_back(3);
  EXPECT_EQ(loan.held(), 5u);
  EXPECT_EQ(pool->counts().borrowed, 5u);
  // Giving back more than is held returns just the 5 still out, so the borrowed count stops at 0.
  loan.give_back(100);
  EXPECT_EQ(pool->counts().borrowed, 0u);

  auto tiny = SyscallPool::create(limit(1));
  PoolThreadLoan none(tiny);
  // Half of 1 rounds down to 0, so a pool of one thread lends nothing.
  EXPECT_EQ(none.borrow(5), 0u);
}

TEST(SyscallPool, LentSlotsMakeSurplusIdleWorkersExit) {
  auto pool = SyscallPool::create(limit(4));
  Gate gate;
  std::atomic<int> done{0};
  // Held together at the gate, the four jobs need four workers at once.
  for (int i = 0; i < 4; ++i) pool->submit(job([&] { gate.wait(); ++done; }));
  ASSERT_TRUE(poll_until([&] { return pool->counts().live == 4; }));
  gate.release();
  ASSERT_TRUE(poll_until([&] { return done.load() == 4 && pool->counts().idle == 4; }));
  PoolThreadLoan loan(pool);
  EXPECT_EQ(loan.borrow(2), 2u);
  // Lent slots count against the limit: 4 less 2 leaves room for two workers, so two of the four
  // idle ones have to exit.
  ASSERT_TRUE(poll_until([&] { return pool->counts().live <= 2; }));
  loan.give_back(2);
  EXPECT_EQ(pool->counts().borrowed, 0u);
}

TEST(SyscallPool, FailedWorkerStartRunsTheJobOnTheSubmitter) {
  SyscallPoolOptions options = limit(4);
  options.start_thread = [](std::string, std::size_t, std::function<void()>) { return false; };
  auto pool = SyscallPool::create(options);
  std::thread::id ran_on;
  // No wait is needed before the checks, because the job runs inside submit. Both counts must then
  // be 0: the failed start leaves no worker on the books and no job in the queue.
  pool->submit(job([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(pool->counts().live, 0u);
  EXPECT_EQ(pool->counts().queued, 0u);
}

// ---------------------------------------------------------------- tasks

TEST(SyscallTask, ResultArrivesOnTheAwaitingThread) {
  auto pool = SyscallPool::create(limit(2));
  asio::io_context ctx;
  std::thread::id op_thread;
  auto caller = std::this_thread::get_id();
  // Coroutine lambdas take their state as parameters: captures would die with
  // the lambda object before the lazy coroutine runs.
  auto got = run_await(ctx, [](SyscallPool& pool, std::thread::id& op_thread,
                                    std::thread::id caller) -> asio::awaitable<std::pair<int, bool>> {
    std::move_only_function<int()> op = [&op_thread] {
      op_thread = std::this_thread::get_id();
      return 42;
    };
    // The coroutine resumes on its own executor, so the thread comparison on the next line is made
    // after the hop back from the worker.
    auto r = co_await run_syscall<int>(pool, std::move(op));
    co_return std::pair{r.value_or(-1), std::this_thread::get_id() == caller};
  }(*pool, op_thread, caller));
  EXPECT_EQ(got.first, 42);
  EXPECT_TRUE(got.second);
  EXPECT_NE(op_thread, caller);
}

TEST(SyscallTask, EscapedExceptionIsRaisedInTheAwaiterAndWorkerSurvives) {
  auto pool = SyscallPool::create(limit(1));
  asio::io_context ctx;
  EXPECT_THROW(run_await(ctx, [](SyscallPool& pool) -> asio::awaitable<int> {
                 // The return type has to be spelled out: a lambda that only throws would be
                 // deduced as void and would not fit a function returning int.
                 std::move_only_function<int()> op = []() -> int { throw std::runtime_error("boom"); };
                 auto r = co_await run_syscall<int>(pool, std::move(op));
                 co_return r.value_or(0);
               }(*pool)),
               std::runtime_error);
  // There is room for just one worker, so this second call also shows that the exception did not
  // leave that slot unusable.
  auto ok = run_await(ctx, [](SyscallPool& pool) -> asio::awaitable<int> {
    std::move_only_function<int()> op = [] { return 7; };
    auto r = co_await run_syscall<int>(pool, std::move(op));
    co_return r.value_or(0);
  }(*pool));
  EXPECT_EQ(ok, 7);
}

TEST(SyscallTask, AbandonedWaitStillRunsTheOperationOnce) {
  auto pool = SyscallPool::create(limit(1));
  Gate gate;
  std::atomic<int> runs{0};
  asio::io_context ctx;
  asio::cancellation_signal signal;
  bool abandoned = false;
  asio::co_spawn(
      ctx,
      [](SyscallPool& pool, Gate& gate, std::atomic<int>& runs, bool& abandoned) -> asio::awaitable<void> {
        std::move_only_function<int()> op = [&gate, &runs] {
          gate.wait();
          ++runs;
          return 1;
        };
        auto r = co_await run_syscall<int>(pool, std::move(op));
        abandoned = !r.has_value();
      }(*pool, gate, runs, abandoned),
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // Runs the coroutine up to its wait without blocking, so the operation is submitted and the wait
  // can be cancelled before the signal is emitted.
  ctx.poll();
  signal.emit(asio::cancellation_type::terminal);
  // Returns although the gate is still closed, which shows that the wait ended without the
  // operation. The gate opens only afterwards, and the operation must then still run.
  ctx.run();
  EXPECT_TRUE(abandoned);
  gate.release();
  ASSERT_TRUE(poll_until([&] { return runs.load() == 1; }));
}

// Runs posted work at once, inside the post, and counts the work held on it.
// A finished operation's handler may run, and its owner join and destroy the
// context, before the waking thread's post returns; the awaiting side's work
// must still be held when the post returns.
struct InlineCountingExecutor {
  // Kept outside the executor because executors are copied freely; all copies count into the same
  // place.
  struct Counts {
    std::atomic<int> work{0};
    std::atomic<int> posts{0};
    // Counts posts during which the held work had dropped to zero by the time the handler was
    // done.
    std::atomic<int> unheld_after_handler{0};
  };
  Counts* counts;
  asio::execution_context* ctx;

  asio::execution_context& context() const noexcept { return *ctx; }
  void on_work_started() const noexcept { ++counts->work; }
  void on_work_finished() const noexcept { --counts->work; }
  template <class F, class A>
  void dispatch(F&& f, const A& a) const {
    post(std::forward<F>(f), a);
  }
  template <class F, class A>
  void post(F&& f, const A&) const {
    ++counts->posts;
    // The handler is moved or copied into a temporary that is destroyed at the end of this
    // statement. Work it owned itself is thus released before the check below, which sees only
    // what others still hold.
    std::decay_t<F>(std::forward<F>(f))();
    if (counts->work.load() == 0) ++counts->unheld_after_handler;
  }
  template <class F, class A>
  void defer(F&& f, const A& a) const {
    post(std::forward<F>(f), a);
  }
  bool operator==(const InlineCountingExecutor& other) const noexcept { return counts == other.counts; }
  bool operator!=(const InlineCountingExecutor& other) const noexcept { return counts != other.counts; }
};

TEST(SyscallTask, AwaitersWorkIsHeldUntilTheWakingPostReturns) {
  asio::execution_context ctx;
  InlineCountingExecutor::Counts counts;
  const InlineCountingExecutor executor{&counts, &ctx};
  auto pool = SyscallPool::create(limit(1));
  std::atomic<int> value{0};
  // Repeated because the release of work on the worker's side is a matter of timing.
  for (int round = 0; round < 20; ++round) {
    std::move_only_function<int()> op = [round] { return round + 1; };
    // The handler runs on the worker, inside the post, so the value it stores for the test thread
    // is atomic.
    async_run_syscall<int>(*pool, std::move(op), asio::bind_executor(executor, [&](SyscallOutcome<int> out) {
                             value = out.value.value_or(-1);
                           }));
    // Each round makes exactly one post, so the total is round + 1. The post count rises before
    // the handler runs; waiting for the work to reach 0 as well means the round is over before the
    // value is read.
    ASSERT_TRUE(poll_until([&] { return counts.posts.load() == round + 1 && counts.work.load() == 0; }));
    EXPECT_EQ(value.load(), round + 1);
  }
  EXPECT_EQ(counts.unheld_after_handler.load(), 0);
  EXPECT_TRUE(pool->close(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vossel::base
