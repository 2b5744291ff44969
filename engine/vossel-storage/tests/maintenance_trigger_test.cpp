/*
 * Feeds byte counts into note_written_bytes and checks when the start_run callback fires. The
 * callback adds to a Runs tally owned by the test, while the counters in the state's compaction
 * member are read beside it. The cases cover the strict threshold, a zero threshold, the reference
 * handed to the run, racing writers and a state with no callback.
 */
#include "vossel/storage/maintenance_trigger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace vossel::storage::test {
namespace {

// Captured by reference in the callback, so it must outlive the calls that may fire it. The
// counters are atomic because the callback runs on writer threads.
struct Runs {
  std::atomic<int> started{0};
  std::atomic<int> size_triggered{0};
};

std::shared_ptr<MaintenanceState> make_state(std::uint64_t threshold, Runs& runs) {
  auto state = std::make_shared<MaintenanceState>();
  state->compaction.threshold = threshold;
  state->start_run = [&runs](std::shared_ptr<MaintenanceState> run_state, bool size_triggered) {
    EXPECT_NE(run_state, nullptr);
    ++runs.started;
    if (size_triggered) ++runs.size_triggered;
  };
  return state;
}

TEST(NoteWrittenBytes, StartsOnlyPastTheThreshold) {
  Runs runs;
  auto state = make_state(1000, runs);
  note_written_bytes(state, 600);
  note_written_bytes(state, 400);
  EXPECT_EQ(runs.started.load(), 0) << "1000 is not greater than 1000";
  EXPECT_EQ(state->compaction.pending_bytes.load(), 1000u);
  // The total becomes 1001, the first value above the threshold. Nothing here ends the run, so the
  // 5000 bytes further down start no second one.
  note_written_bytes(state, 1);
  EXPECT_EQ(runs.started.load(), 1);
  EXPECT_EQ(runs.size_triggered.load(), 1);
  EXPECT_EQ(state->compaction.started.load(), 1);
  note_written_bytes(state, 5000);
  EXPECT_EQ(runs.started.load(), 1) << "one run per trigger";
}

TEST(NoteWrittenBytes, ZeroThresholdOrZeroBytesDoNothing) {
  Runs runs;
  auto off = make_state(0, runs);
  // A zero threshold turns counting off altogether: pending_bytes stays 0 rather than growing
  // without a trigger.
  for (int i = 0; i < 10; ++i) note_written_bytes(off, 1u << 30);
  EXPECT_EQ(runs.started.load(), 0);
  EXPECT_EQ(off->compaction.pending_bytes.load(), 0u);

  auto on = make_state(1, runs);
  note_written_bytes(on, 0);
  EXPECT_EQ(on->compaction.pending_bytes.load(), 0u);
  EXPECT_EQ(runs.started.load(), 0);
}

TEST(NoteWrittenBytes, TheRunHoldsItsOwnReference) {
  auto state = std::make_shared<MaintenanceState>();
  state->compaction.threshold = 10;
  std::shared_ptr<MaintenanceState> kept;
  state->start_run = [&kept](std::shared_ptr<MaintenanceState> run_state, bool) { kept = std::move(run_state); };
  note_written_bytes(state, 11);
  EXPECT_EQ(kept, state);
  // The two owners are `state` and `kept`, so the trigger holds on to no further reference after
  // the call.
  EXPECT_EQ(state.use_count(), 2);
}

TEST(NoteWrittenBytes, ConcurrentWritersStartOneRun) {
  for (int round = 0; round < 20; ++round) {
    Runs runs;
    auto state = make_state(1000, runs);
    constexpr int kWriters = 8;
    std::barrier start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 100; ++i) note_written_bytes(state, 7);
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(runs.started.load(), 1) << "round " << round;
    // All 8 * 100 * 7 = 5600 bytes are counted, although the 143rd call already crosses the
    // threshold (143 * 7 = 1001). Starting a run does not reset the total.
    EXPECT_EQ(state->compaction.pending_bytes.load(), 8u * 100u * 7u);
  }
}

TEST(StartStoreMaintenance, WithoutARunInstalledNothingHappens) {
  auto state = std::make_shared<MaintenanceState>();
  state->compaction.threshold = 1;
  note_written_bytes(state, 2);
  // The trigger is marked as started even though no callback was there to run.
  EXPECT_EQ(state->compaction.started.load(), 1);
  start_store_maintenance(nullptr, true);
}

}  // namespace
}  // namespace vossel::storage::test
