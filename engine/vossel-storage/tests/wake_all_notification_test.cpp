/*
 * Tests that a registration, not the wait itself, decides which wakes a waiter receives, then uses
 * such a wait to park the first holder of an async mutex. Most coroutine tests follow one path:
 * spawn, poll until nothing more can run, check that the wait is parked, trigger it, then restart
 * and run to the end. Results reach the test body through references, so the context has to finish
 * before they are read for the last time.
 */
#include "vossel/storage/wake_all_notification.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace vossel::storage::test {
namespace {

// Gives 1 for a wake and 0 for a wait that ended without one. Callers start `result` at -1, so a
// wait still parked can be told from both. The coroutine keeps references, so all three arguments
// must outlive it.
asio::awaitable<void> wait_into(WakeAllNotification& n, WakeAllNotification::Registration& r, int& result) {
  result = (co_await n.wait(r)) ? 1 : 0;
}

TEST(WakeAllNotification, WakeBeforeSleepIsNotLost) {
  WakeAllNotification n;
  auto registration = n.register_waiter();
  n.notify_waiters();  // between the caller's test and its sleep
  EXPECT_TRUE(registration.woken());
  asio::io_context ctx;
  int result = -1;
  // No wake follows this spawn, so the wait can finish only by noticing the one its registration
  // already carries.
  asio::co_spawn(ctx, wait_into(n, registration, result), asio::detached);
  ctx.run();
  EXPECT_EQ(result, 1);
}

TEST(WakeAllNotification, SleepsUntilTheNextWakeAll) {
  WakeAllNotification n;
  auto registration = n.register_waiter();
  asio::io_context ctx;
  int result = -1;
  asio::co_spawn(ctx, wait_into(n, registration, result), asio::detached);
  ctx.poll();
  EXPECT_EQ(result, -1);
  n.notify_waiters();
  // An io_context that ran out of work is stopped, and run() on a stopped one returns at once;
  // restart() clears that state.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(n.wake_count(), 1u);
}

TEST(WakeAllNotification, LaterRegistrationsAreNotReachedByAnEarlierWake) {
  WakeAllNotification n;
  n.notify_waiters();
  auto registration = n.register_waiter();
  EXPECT_FALSE(registration.woken());
  n.notify_waiters();
  EXPECT_TRUE(registration.woken());
}

TEST(WakeAllNotification, OneWakeReachesEveryWaiter) {
  WakeAllNotification n;
  asio::io_context ctx;
  std::vector<WakeAllNotification::Registration> registrations;
  // All registrations are in place before any coroutine refers to one; a later push_back could
  // move the elements and leave those references dangling.
  for (int i = 0; i < 5; ++i) registrations.push_back(n.register_waiter());
  std::vector<int> results(5, -1);
  for (int i = 0; i < 5; ++i) asio::co_spawn(ctx, wait_into(n, registrations[i], results[i]), asio::detached);
  ctx.poll();
  n.notify_waiters();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(results, std::vector<int>(5, 1));
}

TEST(WakeAllNotification, CancelledWaitReturnsFalseAndCanBeWithdrawn) {
  WakeAllNotification n;
  auto registration = n.register_waiter();
  asio::io_context ctx;
  asio::cancellation_signal signal;
  int result = -1;
  // The slot travels with the completion token, which is how the signal reaches the coroutine and
  // the wait it is parked in.
  asio::co_spawn(ctx, wait_into(n, registration, result), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ctx.poll();
  EXPECT_EQ(result, -1);
  signal.emit(asio::cancellation_type::terminal);
  ctx.restart();
  ctx.run();
  // 0 rather than -1 shows that the wait returned normally after the cancellation; an exception
  // would have skipped the assignment.
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(registration.woken());
  registration.withdraw();
  n.notify_waiters();  // reaches nobody and must not touch the finished wait
  EXPECT_FALSE(registration.woken());
}

TEST(WakeAllNotification, WakeFromAnotherThread) {
  WakeAllNotification n;
  // Repeating the race lets the wake land before the coroutine first runs in some rounds and
  // during its sleep in others; both must give 1.
  for (int round = 0; round < 100; ++round) {
    auto registration = n.register_waiter();
    asio::io_context ctx;
    int result = -1;
    asio::co_spawn(ctx, wait_into(n, registration, result), asio::detached);
    std::thread waker([&] { n.notify_waiters(); });
    ctx.run();  // the stored wait keeps the context running until woken
    waker.join();
    // ASSERT returns from the test on failure, so it comes after the join: destroying a joinable
    // std::thread ends the process.
    ASSERT_EQ(result, 1) << "round " << round;
  }
}

// Logs `id` on entry and `-id` before leaving, with the guard held in between until the coroutine
// ends.
asio::awaitable<void> hold_lock(AsyncMutex& mutex, std::vector<int>& log, int id, WakeAllNotification& release) {
  auto guard = co_await mutex.lock();
  if (!guard) co_return;
  log.push_back(id);
  auto registration = release.register_waiter();
  // Only the first holder waits. The second gets the lock after the single wake has been sent, so
  // a wait here would park it for good.
  if (id == 1) co_await release.wait(registration);
  log.push_back(-id);
}

TEST(AsyncMutex, SecondLockerWaitsForTheFirst) {
  AsyncMutex mutex;
  WakeAllNotification release;
  std::vector<int> log;
  asio::io_context ctx;
  asio::co_spawn(ctx, hold_lock(mutex, log, 1, release), asio::detached);
  asio::co_spawn(ctx, hold_lock(mutex, log, 2, release), asio::detached);
  ctx.poll();
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock().has_value());
  release.notify_waiters();
  ctx.restart();
  ctx.run();
  // Had the two holds overlapped, 2 would stand before -1.
  EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace vossel::storage::test
