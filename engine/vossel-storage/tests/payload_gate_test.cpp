/*
 * Exercises a gate that keeps two reader counts, with the parity of `phase` choosing the side a
 * new reader enters. A drain advances the phase and then waits for the former side to empty, while
 * later readers use the other one. Small coroutines store the outcome in an atomic, and most tests
 * drive them by polling an io_context by hand between reader steps. The side returned on entry
 * must be passed back on leaving, because the phase may have moved in between.
 */
#include "vossel/storage/payload_gate.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"
#include "vossel/storage/payload_gate_wait.hpp"

namespace vossel::storage::test {
namespace {

// -1 while pending, then 1 (drained) or 0 (cancelled).
asio::awaitable<void> wait_side(std::shared_ptr<PayloadGate> gate, std::size_t side, std::atomic<int>& result) {
  result = (co_await wait_payload_gate_side_drained(std::move(gate), side)) ? 1 : 0;
}

// Like wait_side, this writes through a reference, so `result` must outlive the spawned coroutine;
// the gate is kept alive by the shared pointer.
asio::awaitable<void> drain(std::shared_ptr<PayloadGate> gate, std::atomic<int>& result) {
  result = (co_await drain_payload_gate(std::move(gate))) ? 1 : 0;
}

TEST(PayloadGate, EnterUsesTheCurrentSide) {
  PayloadGate gate;
  EXPECT_EQ(enter_payload_gate(gate), 0u);
  gate.phase = 1;
  EXPECT_EQ(enter_payload_gate(gate), 1u);
  // Phase 6 is even and so selects side 0 again, which brings that side to two readers and leaves
  // side 1 with one.
  gate.phase = 6;
  EXPECT_EQ(enter_payload_gate(gate), 0u);
  EXPECT_EQ(gate.readers[0].load(), 2u);
  EXPECT_EQ(gate.readers[1].load(), 1u);
}

TEST(PayloadGate, WaitOnAnEmptySideCompletesWithoutSleeping) {
  auto gate = std::make_shared<PayloadGate>();
  for (std::size_t side : {0u, 1u}) {
    std::atomic<int> result{-1};
    asio::io_context ctx;
    asio::co_spawn(ctx, wait_side(gate, side, result), asio::detached);
    ctx.poll();
    EXPECT_EQ(result.load(), 1) << "side " << side;
  }
  // The waits ended because they found the count at zero, not because something woke them.
  EXPECT_EQ(gate->notification.wake_count(), 0u);
}

TEST(PayloadGate, WaitEndsWhenTheLastReaderOfAFormerSideLeaves) {
  auto gate = std::make_shared<PayloadGate>();
  gate->phase = 1;
  ASSERT_EQ(enter_payload_gate(*gate), 1u);
  ASSERT_EQ(enter_payload_gate(*gate), 1u);
  gate->phase = 2;  // side 1 is no longer current
  std::atomic<int> result{-1};
  asio::io_context ctx;
  asio::co_spawn(ctx, wait_side(gate, 1, result), asio::detached);
  ctx.poll();
  EXPECT_EQ(result.load(), -1);
  leave_payload_gate(*gate, 1);
  // A poll that runs out of work leaves the context stopped, and a stopped context returns at once
  // from poll or run. Restarting first lets the next call do its work.
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(result.load(), -1) << "one reader is still inside";
  leave_payload_gate(*gate, 1);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(result.load(), 1);
}

// A reader leaving the current side sends no wake, even when the count drops to zero. A drain does
// not depend on one, since it advances the phase before it waits; this test waits on the current
// side directly to show the difference.
TEST(PayloadGate, LeavingTheCurrentSideWakesNobody) {
  auto gate = std::make_shared<PayloadGate>();
  gate->phase = 1;
  ASSERT_EQ(enter_payload_gate(*gate), 1u);
  ASSERT_EQ(enter_payload_gate(*gate), 1u);
  std::atomic<int> result{-1};
  asio::io_context ctx;
  asio::co_spawn(ctx, wait_side(gate, 1, result), asio::detached);
  ctx.poll();
  leave_payload_gate(*gate, 1);
  leave_payload_gate(*gate, 1);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(result.load(), -1) << "side 1 is current: its last reader wakes nobody";
  EXPECT_EQ(gate->notification.wake_count(), 0u);
  // Any later wake makes the wait look again, and it finds the side empty.
  gate->notification.notify_waiters();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(result.load(), 1);
}

TEST(PayloadGate, ReaderLeavingConcurrentlyWithTheWaitAlwaysWakesIt) {
  // The reader leaves on another thread while the wait tests and goes to
  // sleep; registration before the test means no round may hang.
  for (int round = 0; round < 200; ++round) {
    auto gate = std::make_shared<PayloadGate>();
    ASSERT_EQ(enter_payload_gate(*gate), 0u);
    // Makes side 0 the former side before the race begins, so that the last reader to leave it has
    // to send a wake.
    gate->phase = 1;
    std::atomic<int> result{-1};
    asio::io_context ctx;
    asio::co_spawn(ctx, wait_side(gate, 0, result), asio::detached);
    std::thread reader([&] { leave_payload_gate(*gate, 0); });
    ASSERT_TRUE(poll_until(ctx, [&] { return result.load() != -1; })) << "round " << round;
    reader.join();
    EXPECT_EQ(result.load(), 1);
  }
}

TEST(PayloadGate, CancelledWaitLeavesTheGateUnchanged) {
  auto gate = std::make_shared<PayloadGate>();
  ASSERT_EQ(enter_payload_gate(*gate), 0u);
  gate->phase = 1;
  std::atomic<int> result{-1};
  asio::io_context ctx;
  asio::cancellation_signal signal;
  asio::co_spawn(ctx, wait_side(gate, 0, result), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ctx.poll();
  signal.emit(asio::cancellation_type::terminal);
  ctx.restart();
  ctx.run();
  // Cancellation comes back as false. Had the wait thrown instead, the assignment in wait_side
  // would have been skipped and the result would still be -1.
  EXPECT_EQ(result.load(), 0);
  // The reader is still counted, and its own leave call below is what brings the count to zero.
  EXPECT_EQ(gate->readers[0].load(), 1u);
  EXPECT_EQ(gate->phase.load(), 1u);
  leave_payload_gate(*gate, 0);  // wakes nobody; the abandoned registration is gone
  EXPECT_EQ(gate->readers[0].load(), 0u);
}

TEST(PayloadGate, DrainWaitsForEarlierReadersOnly) {
  auto gate = std::make_shared<PayloadGate>();
  // Enters side 0. The drain then moves the phase to 1, so the late reader gets side 1 and is
  // still inside when the drain finishes.
  const std::size_t early = enter_payload_gate(*gate);
  std::atomic<int> result{-1};
  asio::io_context ctx;
  asio::co_spawn(ctx, drain(gate, result), asio::detached);
  ctx.poll();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(gate->phase.load(), 1u);
  // A reader entering after the advance uses the other side and holds nothing up.
  const std::size_t late = enter_payload_gate(*gate);
  EXPECT_NE(late, early);
  leave_payload_gate(*gate, early);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(result.load(), 1);
  // The writer lock is given up by the time the drain reports success, so a following drain can
  // take it.
  EXPECT_FALSE(gate->writer_lock.is_locked());
  leave_payload_gate(*gate, late);
}

TEST(PayloadGate, ConcurrentReadersAndDrainsNeverLoseAWake) {
  auto gate = std::make_shared<PayloadGate>();
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop.load()) {
        const std::size_t side = enter_payload_gate(*gate);
        // Each thread raises `running` once, after its first entry, so the drains start only when
        // all three readers have been through the gate.
        if (!counted) {
          ++running;
          counted = true;
        }
        std::this_thread::yield();
        leave_payload_gate(*gate, side);
      }
    });
  }
  while (running.load() < 3) std::this_thread::yield();
  asio::io_context ctx;
  int finished = 0;
  for (int d = 0; d < 500; ++d) {
    std::atomic<int> result{-1};
    asio::co_spawn(ctx, drain(gate, result), asio::detached);
    ASSERT_TRUE(poll_until(ctx, [&] { return result.load() != -1; })) << "drain " << d;
    // A completed drain adds 1 and a cancelled one 0, so a sum of 500 means that each drain
    // completed.
    finished += result.load();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(finished, 500);
  // Drains run one after another and each advances the phase by exactly one.
  EXPECT_EQ(gate->phase.load(), 500u);
  EXPECT_EQ(gate->readers[0].load() + gate->readers[1].load(), 0u);
}

TEST(PayloadGateDeathTest, SideAboveOneEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started process instead of relying on a
  // bare fork, which is fragile once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PayloadGate gate;
  // Only sides 0 and 1 exist. A larger index ends the process with this message instead of
  // touching memory past the two counts.
  EXPECT_DEATH(leave_payload_gate(gate, 2), "index out of bounds: the len is 2 but the index is 2");
  auto shared = std::make_shared<PayloadGate>();
  EXPECT_DEATH(
      {
        run_await([](std::shared_ptr<PayloadGate> g) -> asio::awaitable<bool> {
          // The gate arrives as a parameter, not a capture, so the coroutine frame owns it even
          // after the temporary lambda is gone.
          co_return co_await wait_payload_gate_side_drained(std::move(g), 3);
        }(shared));
      },
      "index out of bounds: the len is 2 but the index is 3");
}

}  // namespace
}  // namespace vossel::storage::test
