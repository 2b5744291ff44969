/*
 * Checks the periodic maintenance loops and the triggered runs, mostly against a fake store that
 * journals its calls and plays back scripted compaction steps. The fixture supplies a two-worker
 * runtime, a log capture and the fake store. A typical test starts work on the runtime, polls for
 * the log line that marks its end, and only then compares the journal and the log with exact
 * expected lists. Waiting on that last line matters, because the work runs on other threads. A few
 * tests open real local stores to cover arming and compaction beyond the fake.
 */
#include "vossel/maintenance/store_maintenance.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_storage.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/storage/maintenance_trigger.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::maintenance {
namespace {

using namespace std::chrono_literals;
using testing::FakeStorage;
using testing::Journal;
using testing::StepScript;

// Shared state for the tests: the journal stays readable after the store is dropped, and dropping
// the store is how a test asks the loops to end.
class StoreMaintenanceTest : public ::testing::Test {
 protected:
  // The log capture comes first so that no early line is missed. A failed runtime build stops here
  // and leaves the runtime pointer null, which TearDown allows for.
  void SetUp() override {
    log_.emplace(base::kLogInfo, std::string(kMaintenanceLogTarget));
    auto built = base::EngineRuntime::build_multi_thread(2, 1, [] { return std::string("maint-test"); });
    ASSERT_TRUE(built.has_value());
    runtime_ = std::move(*built);
    journal_ = std::make_shared<Journal>();
    store_ = std::make_shared<FakeStorage>(journal_);
  }
  // The order matters: the loops hold the store weakly, so dropping it lets them end before the
  // runtime shuts down. The hook is process-wide and would carry over into the next test if it
  // stayed set. The log goes last because work may still write to it until the shutdown.
  void TearDown() override {
    store_.reset();
    if (runtime_) runtime_->shutdown_timeout(5s);
    runtime_.reset();
    set_maintenance_progress_hook(nullptr);
    log_.reset();
  }

  // Lines logged with the maintenance target, as "<level> <message>".
  std::vector<std::string> lines() const { return log_->texts(); }
  // Matches whole lines, level included, so "2 Store compactor done" does not count "2 Store
  // compactor finished".
  std::size_t count_lines(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  // Runs `f` on a worker of the test runtime, as engine code would.
  template <class F>
  auto on_runtime(F f) {
    // The posted lambda captures this frame by reference, which holds because the caller blocks on
    // the future until the lambda has set the promise.
    std::promise<decltype(f())> done;
    asio::post(runtime_->handle().executor(), [&] {
      // A promise of void takes no value, so the two result types need separate calls.
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return done.get_future().get();
  }

  std::shared_ptr<Journal> journal_;
  std::shared_ptr<store::ImmutableStorage> store_;
  std::unique_ptr<base::EngineRuntime> runtime_;
  std::optional<vossel::testing::LogCapture> log_;
};

TEST_F(StoreMaintenanceTest, SpawnStartsTheLoopsTheLimitsAskFor) {
  struct Case {
    std::optional<std::uint64_t> max_capacity;
    std::optional<std::uint64_t> max_size;
    std::size_t spawned;
    std::vector<std::string> started;  // the loops' first lines
  };
  // A capacity below 1048576 is raised to it, so 4096 and 1 both log 1048576 while 3000000 is
  // kept. A max size is used as given, even 9. A limit of 0 spawns nothing, just like an absent
  // one.
  const Case cases[] = {
      {4096, std::nullopt, 1, {"2 Store evictor enforcing max capacity of 1048576"}},
      {3000000, std::nullopt, 1, {"2 Store evictor enforcing max capacity of 3000000"}},
      {0, std::nullopt, 0, {}},
      {std::nullopt, 5000, 1, {"2 Store compactor enforcing max size of 5000"}},
      {std::nullopt, 0, 0, {}},
      {std::nullopt, std::nullopt, 0, {}},
      {1, 9, 2,
       {"2 Store evictor enforcing max capacity of 1048576", "2 Store compactor enforcing max size of 9"}},
  };
  for (const Case& c : cases) {
    // Empties the capture so that each case counts only its own lines; loops from earlier cases
    // are still alive on the runtime.
    log_->take();
    MaintenanceSettings settings;
    settings.max_capacity = c.max_capacity;
    settings.max_size = c.max_size;
    // Hour-long delays keep the loops of earlier cases from logging again while later cases are
    // checked.
    settings.eviction_delay = 1h;
    settings.compaction_delay = 1h;
    const auto spawned = on_runtime([&] { return spawn_store_maintenance_task(store_, settings); });
    EXPECT_EQ(spawned, c.spawned);
    for (const auto& line : c.started) EXPECT_TRUE(vossel::testing::poll_until([&] { return count_lines(line) == 1; })) << line;
    // Checked after the polls above, so every expected line is already there and a larger size
    // means an unexpected one.
    EXPECT_EQ(lines().size(), c.started.size());
  }
  // Both limits are set here, so the null store alone is the reason for the zero.
  EXPECT_EQ(spawn_store_maintenance_task(nullptr, MaintenanceSettings{1, 1, {}, {}}), 0u);
}

TEST_F(StoreMaintenanceTest, EvictorEvictsEachTurnAndEndsWhenTheStoreIsDropped) {
  MaintenanceSettings settings;
  settings.max_capacity = 2000000;
  settings.eviction_delay = 5ms;
  on_runtime([&] { spawn_store_maintenance_task(store_, settings); });
  ASSERT_TRUE(vossel::testing::poll_until([&] { return journal_->count_prefix("evict") >= 3; }));
  // 2000000 lies above the 1048576 floor and so reaches the store unchanged; the trailing 0 is the
  // commit_now argument as false.
  for (const auto& call : journal_->snapshot()) EXPECT_EQ(call, "evict 2000000 0");
  // Drops the fixture's reference. The loop can then no longer lock the store on its next turn and
  // exits.
  store_.reset();
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store evictor exiting") == 1; }));
  const std::size_t after = journal_->count_prefix("evict");
  // Six times the 5ms delay, long enough for a loop that was still running to add another eviction
  // to the journal.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(journal_->count_prefix("evict"), after);
}

// Each loop is cancelled during an hour-long sleep, with the store still
// there: whether the coroutine goes on or throws at its next step, a store
// call after the cancelled sleep would show in the journal, and an hour's
// sleep would keep the loop from ending.
TEST_F(StoreMaintenanceTest, CancellingALoopDuringItsSleepEndsIt) {
  using Loop = asio::awaitable<void> (*)(WeakStore, std::uint64_t, std::optional<Delay>);
  struct Case {
    const char* name;
    Loop loop;
    const char* exit_line;
  } cases[] = {
      {"evictor", run_store_evictor, "2 Store evictor exiting"},
      {"compactor", run_store_compactor, "2 Store compactor exiting"},
  };
  for (const Case& c : cases) {
    // With throwing on, the next co_await after the cancellation raises an exception; with it off,
    // the coroutine simply resumes and has to notice by itself. Both ways have to end the loop.
    for (const bool throw_if_cancelled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (throw_if_cancelled ? ", throwing" : ""));
      // The log is not emptied between the four runs, so the exit line is checked as one more than
      // before.
      const std::size_t exits = count_lines(c.exit_line);
      // A context driven by this thread, not the runtime, lets the test know when the loop has
      // gone to sleep and choose the moment of the cancellation.
      asio::io_context ctx;
      asio::cancellation_signal cancel;
      std::exception_ptr escaped;
      bool done = false;
      asio::co_spawn(
          ctx,
          [&, throw_if_cancelled]() -> asio::awaitable<void> {
            // The setting belongs to the whole chain of awaited coroutines, so making it in this
            // wrapper also covers the loop awaited next.
            co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
            co_await c.loop(WeakStore(store_), 9, 1h);
          },
          asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
            escaped = e;
            done = true;
          }));
      // Once nothing is ready to run, the loop waits on its sleep.
      ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return ctx.poll() == 0; }));
      // Taken while the loop sleeps, so calls made before the sleep are not mistaken for calls
      // after the cancellation.
      const std::size_t calls = journal_->snapshot().size();
      // Terminal is the type a co_spawn coroutine reacts to by default; the weaker types would be
      // filtered out.
      cancel.emit(asio::cancellation_type::terminal);
      // Also stops on a new store call, so a loop that goes on working after the cancellation
      // fails the checks below without waiting for the poll to give up.
      ASSERT_TRUE(vossel::testing::poll_until(
          ctx, [&] { return done || journal_->snapshot().size() != calls; }));
      EXPECT_TRUE(done);
      // The loop has to absorb the cancellation itself, even in the throwing mode, and still log
      // its exit line.
      EXPECT_FALSE(escaped);
      EXPECT_EQ(journal_->snapshot().size(), calls);
      EXPECT_EQ(count_lines(c.exit_line), exits + 1);
    }
  }
}

TEST_F(StoreMaintenanceTest, CompactorResumesAtOnceAndRunsStepsBackToBack) {
  {
    std::lock_guard lock(journal_->mutex);
    journal_->saved = 4;  // a pass was interrupted before this start-up
    // Played from the saved 4: the step from 4 returns 8, the step from 8 returns 12, and the step
    // from 12 returns no point, which ends the pass.
    journal_->steps = {StepScript{8, false}, StepScript{12, false}, StepScript{std::nullopt, false}};
  }
  MaintenanceSettings settings;
  settings.max_size = 1000;
  settings.compaction_delay = 1h;  // only the resumed pass can run in this test
  on_runtime([&] { spawn_store_maintenance_task(store_, settings); });
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store compactor finished") == 1; }));
  // A single "resume" shows that the saved point is read once at start-up and that the steps then
  // chain through their own results.
  EXPECT_EQ(journal_->snapshot(), (std::vector<std::string>{"resume", "compact 1000 4 0", "compact 1000 8 0",
                                                            "compact 1000 12 0"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"2 Store compactor enforcing max size of 1000",
                                               "2 Store compactor completed a step, now at 8",
                                               "2 Store compactor completed a step, now at 12",
                                               "2 Store compactor finished"}));
}

TEST_F(StoreMaintenanceTest, CompactorLogsFailuresAndStartsAfreshAfterTheDelay) {
  {
    std::lock_guard lock(journal_->mutex);
    // The first step returns 3, the second fails, the third ends the pass. Once the script is
    // empty the fake also answers that the pass is over.
    journal_->steps = {StepScript{3, false}, StepScript{std::nullopt, true}, StepScript{std::nullopt, false}};
  }
  MaintenanceSettings settings;
  settings.max_size = 50;
  settings.compaction_delay = 5ms;
  on_runtime([&] { spawn_store_maintenance_task(store_, settings); });
  // At least one, not exactly one: with a 5ms delay further passes can finish before the poll
  // looks.
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store compactor finished") >= 1; }));
  store_.reset();
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store compactor exiting") == 1; }));
  const auto calls = journal_->snapshot();
  // Fresh pass from no point, its step to 3 continued from 3 and failed; the
  // next fresh pass reads the point the failed step left (still 3).
  ASSERT_GE(calls.size(), 6u);
  // The first "resume" is the start-up look, which finds nothing to continue; the second opens the
  // fresh pass after the delay. Only six calls are compared, because how many passes follow
  // depends on timing.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"resume", "resume", "compact 50 none 0", "compact 50 3 0", "resume",
                                      "compact 50 3 0"}));
  // The script holds one failing step, so a second such line would mean that one failure was
  // logged twice.
  EXPECT_EQ(count_lines("4 Store compactor failed: packfile unreadable"), 1u);
}

// A store that saves no point (in memory, or its file writes fail), and a
// batch that stopped early and returns its own start again (4 from 4): the
// pass goes on from what each step returned, at once, in the loop and in a
// triggered run.
TEST_F(StoreMaintenanceTest, StepsGoOnFromTheirOwnResultWhateverIsSaved) {
  // One row runs either through the periodic loop or as a triggered run; the saved value is what
  // the resume-point slot answers throughout that row.
  struct Case {
    const char* name;
    bool triggered;
    std::optional<std::uint64_t> saved;
    std::deque<StepScript> steps;
    std::vector<std::string> calls;
    std::vector<std::string> logged;
  };
  // In the first row the step from 4 returns 4 and the pass still goes on, to 12 and then to its
  // end. The second row starts from no point and gets 4 twice. Only an empty result ends a pass,
  // not a point that stands still. The final "done" line belongs to triggered runs.
  const Case cases[] = {
      {"loop resuming a saved pass",
       false,
       4,
       {StepScript{4, false}, StepScript{12, false}, StepScript{std::nullopt, false}},
       {"resume", "compact 1000 4 0", "compact 1000 4 0", "compact 1000 12 0"},
       {"2 Store compactor enforcing max size of 1000", "2 Store compactor completed a step, now at 4",
        "2 Store compactor completed a step, now at 12", "2 Store compactor finished"}},
      {"triggered run from a fresh pass",
       true,
       std::nullopt,
       {StepScript{4, false}, StepScript{4, false}, StepScript{12, false}, StepScript{std::nullopt, false}},
       {"resume", "compact 1000 none 0", "compact 1000 4 0", "compact 1000 4 0", "compact 1000 12 0"},
       {"2 Store compactor completed a step, now at 4", "2 Store compactor completed a step, now at 4",
        "2 Store compactor completed a step, now at 12", "2 Store compactor finished", "2 Store compactor done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->take();
    {
      std::lock_guard lock(journal_->mutex);
      journal_->calls.clear();
      // Keeps the fake from updating the slot, so code that read it again between steps would get
      // the old 4, or nothing, instead of 12.
      journal_->saves_points = false;
      journal_->saved = c.saved;
      journal_->steps = c.steps;
    }
    if (c.triggered) {
      // Returns only when the run has ended, so this branch needs no polling. The eviction target
      // of 0 leaves just the compaction.
      ASSERT_TRUE(runtime_->handle().block_on(run_triggered_maintenance(WeakStore(store_), 0, 1000, false, ProgressSink())));
    } else {
      MaintenanceSettings settings;
      settings.max_size = 1000;
      settings.compaction_delay = 1h;  // only the resumed pass can run in this case
      on_runtime([&] { spawn_store_maintenance_task(store_, settings); });
      ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store compactor finished") == 1; }));
    }
    EXPECT_EQ(journal_->snapshot(), c.calls);
    EXPECT_EQ(lines(), c.logged);
  }
}

// A store in memory has no resume point file: its pass still covers every
// batch of groups, going on from what each step returned.
TEST_F(StoreMaintenanceTest, ATriggeredRunCompactsEveryBatchOfAStoreInMemory) {
  store::TuningRecord tuning;
  // Sets how far one step goes: the points below move on by 64 each time.
  tuning.compaction_parallelism = 64;
  auto opened = vossel::testing::run_await(store::open_local_immutable_store(store::StoreOptions{std::nullopt, tuning, {}}));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  std::shared_ptr<store::ImmutableStorage> memory = opened->store;
  storage::Address address;
  address.hash[0] = 0x21;
  // 300 bytes, well above the compaction target of 1 that the run is given.
  const std::vector<std::uint8_t> payload(300, 0x5a);
  ASSERT_TRUE(vossel::testing::run_await(memory->put_fragment(
      {}, address, storage::Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()}, payload, false)));
  ASSERT_TRUE(runtime_->handle().block_on(run_triggered_maintenance(WeakStore(memory), 0, 1, false, ProgressSink())));
  // Four steps, starting from no point, 64, 128 and 192. The last returns no point and so logs
  // "finished" in place of a position.
  EXPECT_EQ(lines(), (std::vector<std::string>{"2 Store compactor completed a step, now at 64",
                                               "2 Store compactor completed a step, now at 128",
                                               "2 Store compactor completed a step, now at 192",
                                               "2 Store compactor finished", "2 Store compactor done"}));
}

// Notes every call a pass makes on its sink, as "<kind> <call> <value>".
struct ProgressCalls {
  // Needed because the runtime's workers add notes while the test thread takes them.
  std::mutex mutex;
  std::vector<std::string> calls;
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Hands over the notes and leaves the list empty, so the next case starts from nothing.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// The eviction and compaction progress interfaces have the same three calls, so one template
// serves both; the kind given at construction tells their notes apart.
template <class Interface>
struct NotingSink final : Interface {
  NotingSink(std::shared_ptr<ProgressCalls> calls, std::string kind) : calls(std::move(calls)), kind(std::move(kind)) {}
  void begin(std::uint64_t v) override { calls->note(kind + " begin " + std::to_string(v)); }
  void advance(std::uint64_t v) override { calls->note(kind + " advance " + std::to_string(v)); }
  void finish(std::uint64_t v) override { calls->note(kind + " finish " + std::to_string(v)); }
  std::shared_ptr<ProgressCalls> calls;
  std::string kind;
};

TEST_F(StoreMaintenanceTest, TriggeredRunsCallTheSlotsWithTheRecordsTargets) {
  struct Case {
    MaintenanceKind kind;
    bool flag;
    std::vector<std::string> calls;
    std::vector<std::string> logged;
    std::vector<std::string> progress;
  };
  // The trigger carries both 700 and 9000, and each run has to use the one of its own kind. The
  // digit after the target in an eviction call, and after the resume point in a compaction call,
  // is the trigger's flag. The compaction row takes two steps, each reporting begin, advance and
  // finish, hence six notes.
  const Case cases[] = {
      {MaintenanceKind::Eviction, true, {"evict 700 1 progress"}, {"2 Store evictor done"},
       {"evict begin 700", "evict advance 2", "evict finish 2"}},
      {MaintenanceKind::Eviction, false, {"evict 700 0 progress"}, {"2 Store evictor done"},
       {"evict begin 700", "evict advance 2", "evict finish 2"}},
      {MaintenanceKind::Compaction,
       true,
       {"resume", "compact 9000 none 1 progress", "compact 9000 5 1 progress"},
       {"2 Store compactor completed a step, now at 5", "2 Store compactor finished", "2 Store compactor done"},
       {"compact begin 9000", "compact advance 7", "compact finish 7", "compact begin 9000", "compact advance 7",
        "compact finish 7"}},
  };
  auto progress = std::make_shared<ProgressCalls>();
  // Counts how often the hook is asked. The compaction run has two steps but should ask once, so
  // three cases give 3.
  std::atomic<int> asked{0};
  set_maintenance_progress_hook([progress, &asked] {
    ++asked;
    return ProgressSink{std::make_shared<NotingSink<store::EvictionProgress>>(progress, "evict"),
                        std::make_shared<NotingSink<store::CompactionProgress>>(progress, "compact")};
  });
  for (const Case& c : cases) {
    log_->take();
    {
      std::lock_guard lock(journal_->mutex);
      journal_->calls.clear();
      // The slot must be empty for the compaction row, which expects its first step to start from
      // "none".
      journal_->saved.reset();
      journal_->steps = {StepScript{5, false}, StepScript{std::nullopt, false}};
    }
    auto trigger = std::make_shared<MaintenanceTrigger>();
    trigger->store = store_;
    trigger->eviction_threshold = 700;
    trigger->compaction_threshold = 9000;
    trigger->flag = c.flag;
    on_runtime([&] { start_triggered_maintenance(trigger, c.kind); });
    // The last expected line is logged after all store calls and sink notes of the run, so the
    // three comparisons below see complete lists.
    ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines(c.logged.back()) == 1; }));
    EXPECT_EQ(journal_->snapshot(), c.calls);
    EXPECT_EQ(lines(), c.logged);
    EXPECT_EQ(progress->take(), c.progress);
  }
  EXPECT_EQ(asked.load(), 3);  // once per started run
}

TEST_F(StoreMaintenanceTest, AHookThatGivesNoSinkLeavesTheSlotsWithout) {
  // The hook is set but returns an empty sink, so the eviction has to reach the store without the
  // " progress" mark in the journal.
  set_maintenance_progress_hook([] { return ProgressSink(); });
  auto trigger = std::make_shared<MaintenanceTrigger>();
  trigger->store = store_;
  trigger->eviction_threshold = 4;
  on_runtime([&] { start_triggered_maintenance(trigger, MaintenanceKind::Eviction); });
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store evictor done") == 1; }));
  EXPECT_EQ(journal_->snapshot(), (std::vector<std::string>{"evict 4 0"}));
}

TEST_F(StoreMaintenanceTest, TriggeredRunFailureIsLoggedAndEndsTheRun) {
  {
    std::lock_guard lock(journal_->mutex);
    // One failing step and nothing after it: a retry would show as a second "compact" call in the
    // journal.
    journal_->steps = {StepScript{std::nullopt, true}};
  }
  WeakStore weak = store_;
  ASSERT_TRUE(runtime_->handle().block_on(run_triggered_maintenance(weak, 0, 10, false, ProgressSink())));
  EXPECT_EQ(journal_->snapshot(), (std::vector<std::string>{"resume", "compact 10 none 0"}));
  // The failure leaves the step loop but not the run, so the "done" line still follows the error.
  EXPECT_EQ(lines(), (std::vector<std::string>{"4 Store compactor failed: packfile unreadable",
                                               "2 Store compactor done"}));
}

TEST_F(StoreMaintenanceTest, RunsKeepTheCallersExecutionContext) {
  auto trigger = std::make_shared<MaintenanceTrigger>();
  trigger->store = store_;
  trigger->eviction_threshold = 5;
  on_runtime([&] {
    // The scope covers only the start call. The run itself may execute after the scope has ended,
    // so it must have taken the context along when it was spawned.
    storage::ExecutionContextScope scope(std::make_shared<storage::ExecutionContext>());
    start_triggered_maintenance(trigger, MaintenanceKind::Eviction);
  });
  // The same trigger starts a second run, this time outside any scope, to show that a context
  // appears only when the caller has one.
  on_runtime([&] { start_triggered_maintenance(trigger, MaintenanceKind::Eviction); });
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store evictor done") == 2; }));
  // Locked by hand because the eviction count is read as well; calling snapshot() here would lock
  // the same mutex twice.
  std::lock_guard lock(journal_->mutex);
  EXPECT_EQ(journal_->calls, (std::vector<std::string>{"evict 5 0", "evict 5 0"}));
  // Of the two evictions only the one started inside the scope found a context.
  EXPECT_EQ(journal_->evictions_in_context, 1u);
}

TEST_F(StoreMaintenanceTest, DisabledTriggerOrDroppedStoreStartsNothing) {
  auto disabled = std::make_shared<MaintenanceTrigger>();
  disabled->store = store_;
  disabled->eviction_threshold = 1;
  // Any value other than 0 counts as disabled.
  disabled->disabled = 1;
  on_runtime([&] { start_triggered_maintenance(disabled, MaintenanceKind::Eviction); });

  auto gone = std::make_shared<MaintenanceTrigger>();
  {
    // This block holds the only strong reference; at its end the store is gone and the trigger is
    // left with an expired weak one.
    auto other = std::make_shared<FakeStorage>(journal_);
    gone->store = other;
  }
  gone->eviction_threshold = 1;
  on_runtime([&] { start_triggered_maintenance(gone, MaintenanceKind::Eviction); });
  WeakStore expired = gone->store;
  // Calls the run directly, past the check in the start function, because a store can also vanish
  // between the start and the run. Both targets are set, yet nothing may reach the journal.
  ASSERT_TRUE(runtime_->handle().block_on(run_triggered_maintenance(expired, 5, 5, true, ProgressSink())));

  // A run started afterwards proves the runtime got to the earlier work.
  ASSERT_TRUE(runtime_->handle().block_on(run_triggered_maintenance(WeakStore(store_), 3, 0, false, ProgressSink())));
  EXPECT_EQ(journal_->snapshot(), (std::vector<std::string>{"evict 3 0"}));
}

TEST_F(StoreMaintenanceTest, AccountingStartsOneRunPerKind) {
  auto trigger = std::make_shared<MaintenanceTrigger>();
  trigger->store = store_;
  trigger->eviction_threshold = 100;
  trigger->compaction_threshold = 1000;
  on_runtime([&] {
    // A zero amount returns before the counter is touched.
    account_maintenance_amount(trigger, MaintenanceKind::Eviction, 0);
    account_maintenance_amount(trigger, MaintenanceKind::Eviction, 100);  // equal: not exceeded
    // Leaves compaction at 999 of 1000, so the second unit added by the writers is the first to
    // exceed the threshold.
    account_maintenance_amount(trigger, MaintenanceKind::Compaction, 999);
  });
  // Writers on both workers of the runtime cross the thresholds together.
  std::vector<std::promise<void>> writers(4);
  // Four writers add 50 units of each kind, 200 in all, taking eviction from 100 to 300 and
  // compaction from 999 to 1199. Eviction crosses at 101 and compaction at 1001, and every later
  // unit finds the run already started.
  for (auto& writer : writers) {
    asio::post(runtime_->handle().executor(), [&trigger, &writer] {
      for (int n = 0; n < 50; ++n) {
        account_maintenance_amount(trigger, MaintenanceKind::Eviction, 1);
        account_maintenance_amount(trigger, MaintenanceKind::Compaction, 1);
      }
      writer.set_value();
    });
  }
  // Waiting for every writer also keeps the trigger and the promises alive for as long as the
  // posted lambdas refer to them.
  for (auto& writer : writers) writer.get_future().get();
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store compactor done") == 1; }));
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store evictor done") == 1; }));
  EXPECT_EQ(journal_->count_prefix("evict"), 1u);
  // The script is empty, so a compaction run makes exactly one step, and a second "compact" call
  // would mean a second run.
  EXPECT_EQ(journal_->count_prefix("compact"), 1u);
  EXPECT_TRUE(trigger->eviction_started && trigger->compaction_started);

  auto off = std::make_shared<MaintenanceTrigger>();
  off->store = store_;
  account_maintenance_amount(off, MaintenanceKind::Eviction, 1u << 30);  // threshold 0: switched off
  EXPECT_FALSE(off->eviction_started);
}

TEST_F(StoreMaintenanceTest, StoreByteAccountingStartsACompactionRun) {
  auto trigger = std::make_shared<MaintenanceTrigger>();
  trigger->store = store_;
  trigger->eviction_threshold = 10;
  trigger->compaction_threshold = 64;
  auto state = std::make_shared<storage::MaintenanceState>();
  // Two thresholds are at work: the state's 100 decides when a run starts, the trigger's 64 is the
  // target passed to the store.
  state->compaction.threshold = 100;
  install_triggered_maintenance(*state, trigger);
  on_runtime([&] {
    // The totals are 60, 120 and 180. The second call passes 100 and starts the run; the third
    // must not start another.
    storage::note_written_bytes(state, 60);
    storage::note_written_bytes(state, 60);
    storage::note_written_bytes(state, 60);
  });
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store compactor done") == 1; }));
  EXPECT_EQ(journal_->snapshot(), (std::vector<std::string>{"resume", "compact 64 none 0"}));
  // False means not triggered by size, which the installed callback turns into an eviction with
  // the trigger's target of 10.
  on_runtime([&] { storage::start_store_maintenance(state, false); });
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store evictor done") == 1; }));
  EXPECT_EQ(journal_->count_prefix("evict 10 0"), 1u);
}

// Arming a real store takes the thresholds its opening wrote; a store without
// them, or one armed already, gets no trigger.
TEST_F(StoreMaintenanceTest, ArmingTakesTheOpeningsThresholdsOnce) {
  // Only the size limit is set. One threshold other than 0 is enough for arming, so the capacity
  // of 0 does not prevent it.
  auto opened = vossel::testing::run_await(store::create_repository_immutable_store(
      std::nullopt,
      store::StoreLimits{
          .max_capacity = 0, .max_size = 64, .compaction_delay = std::nullopt, .eviction_delay = std::nullopt},
      store::kDefaultTuning, store::StoreFlags{}));
  ASSERT_TRUE(opened.has_value());
  auto local = std::dynamic_pointer_cast<store::LocalImmutableStore>(opened->storage);
  ASSERT_TRUE(local);
  // Without limits both thresholds are 0, and arming gives up before it installs anything.
  auto unlimited = vossel::testing::run_await(store::create_repository_immutable_store(
      std::nullopt, store::StoreLimits{}, store::kDefaultTuning, store::StoreFlags{}));
  ASSERT_TRUE(unlimited.has_value());

  EXPECT_FALSE(arm_triggered_maintenance(nullptr));
  EXPECT_FALSE(arm_triggered_maintenance(store_));  // not the local store
  EXPECT_FALSE(arm_triggered_maintenance(unlimited->storage));
  // Refusing must also leave no callback behind in the store.
  EXPECT_FALSE(std::dynamic_pointer_cast<store::LocalImmutableStore>(unlimited->storage)->has_maintenance_run());
  EXPECT_TRUE(arm_triggered_maintenance(opened->storage));
  // The store has its callback from the call above and refuses a second one, so arming again
  // reports false and the first trigger stays.
  EXPECT_FALSE(arm_triggered_maintenance(opened->storage));
  EXPECT_TRUE(local->has_maintenance_run());
  // One byte over the limit of 64, since reaching it exactly would not count as crossing.
  on_runtime([&] { storage::note_written_bytes(local->maintenance(), 65); });
  ASSERT_TRUE(vossel::testing::poll_until([&] { return count_lines("2 Store compactor done") == 1; }));
}

TEST(MaintenanceSettingsTest, ConfigDelaysAreSeconds) {
  // The arguments are the capacity, the size, the eviction delay and the compaction delay, in that
  // order; the absent ones have to stay absent.
  const auto s = MaintenanceSettings::from_config(4096, std::nullopt, 30, std::nullopt);
  EXPECT_EQ(s.max_capacity, std::optional<std::uint64_t>(4096));
  EXPECT_FALSE(s.max_size.has_value());
  ASSERT_TRUE(s.eviction_delay.has_value());
  EXPECT_EQ(*s.eviction_delay, std::chrono::duration_cast<Delay>(30s));
  EXPECT_FALSE(s.compaction_delay.has_value());
  // The largest count cannot simply be cast to a signed 64-bit number of seconds, which would give
  // -1, so the result must still be positive. A delay of 0 is kept as zero and not treated as
  // absent.
  const auto huge = MaintenanceSettings::from_config(std::nullopt, std::nullopt, UINT64_MAX, 0);
  EXPECT_GT(*huge.eviction_delay, Delay::zero());
  EXPECT_EQ(*huge.compaction_delay, Delay::zero());
}

}  // namespace
}  // namespace vossel::maintenance
