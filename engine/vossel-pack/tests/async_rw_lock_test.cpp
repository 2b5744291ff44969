/*
 * Checks how AsyncRwLock shares, queues and cancels. Try calls cover the states that need no
 * waiting, while waiting is done by coroutines on an io_context that the test itself polls, so
 * each step happens at a known point on one thread.
 */
#include "vossel/pack/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <vector>

namespace vossel::pack::test {
namespace {

TEST(AsyncRwLock, ReadersShareAndExcludeWriters) {
  AsyncRwLock lock;
  auto first = lock.try_read();
  auto second = lock.try_read();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(lock.try_write());
  first->release();
  // One reader is still left, and that is enough to bar a writer.
  EXPECT_FALSE(lock.try_write());
  second->release();
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

// Notes the tag while the guard is held, then releases it by ending, which lets the next waiter
// in. No tag is added if the wait gave no guard.
asio::awaitable<void> take(AsyncRwLock& lock, bool write, std::vector<int>& order, int tag) {
  std::optional<AsyncRwLock::Guard> guard;
  if (write) {
    guard = co_await lock.write();
  } else {
    guard = co_await lock.read();
  }
  if (guard) order.push_back(tag);
}

TEST(AsyncRwLock, WaitingWriterGoesBeforeLaterReaders) {
  AsyncRwLock lock;
  asio::io_context ctx;
  std::vector<int> order;
  auto held = lock.try_read();
  asio::co_spawn(ctx, take(lock, true, order, 1), asio::detached);
  // Runs the coroutine until it waits, so the writer is queued before the next check.
  ctx.poll();
  // The queued writer bars new readers, so a stream of readers cannot starve it.
  EXPECT_FALSE(lock.try_read());
  asio::co_spawn(ctx, take(lock, false, order, 2), asio::detached);
  ctx.poll();
  EXPECT_TRUE(order.empty());
  held->release();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Succeeds only if both coroutines have released their guards.
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledWriterStopsHoldingBackReaders) {
  AsyncRwLock lock;
  asio::io_context ctx;
  std::vector<int> order;
  auto held = lock.try_read();
  asio::cancellation_signal signal;
  asio::co_spawn(ctx, take(lock, true, order, 1), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ctx.poll();
  ASSERT_FALSE(lock.try_read());
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(order.empty());  // the writer never got the lock
  // The first reader still holds the lock, so this shows that the cancelled writer no longer bars
  // others.
  EXPECT_TRUE(lock.try_read());
  held->release();
}

}  // namespace
}  // namespace vossel::pack::test
