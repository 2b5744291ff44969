/*
 * Checks which holders an AsyncRwLock lets in together and in what order it serves waiting ones.
 * The waits run as coroutines on a local io_context, driven by poll() and run() on the test's own
 * thread.
 */
#include "vossel/storage/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <vector>

namespace vossel::storage::test {
namespace {

TEST(AsyncRwLock, ReadersShareAndExcludeWriters) {
  AsyncRwLock lock;
  auto first = lock.try_lock_shared();
  auto second = lock.try_lock_shared();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(lock.try_lock());
  first->release();
  // One of the two readers is left, so a writer is still refused.
  EXPECT_FALSE(lock.try_lock());
  second->release();
  auto writer = lock.try_lock();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
}

// Records its tag once the lock is granted; a wait that ends without a guard records nothing. The
// guard goes when the coroutine ends, which lets the next waiter in.
asio::awaitable<void> take(AsyncRwLock& lock, bool write, std::vector<int>& order, int tag) {
  std::optional<AsyncRwLock::Guard> guard;
  if (write) {
    guard = co_await lock.lock();
  } else {
    guard = co_await lock.lock_shared();
  }
  if (guard) order.push_back(tag);
}

TEST(AsyncRwLock, WaitingWriterGoesBeforeLaterReaders) {
  AsyncRwLock lock;
  asio::io_context ctx;
  std::vector<int> order;
  auto held = lock.try_lock_shared();
  asio::co_spawn(ctx, take(lock, true, order, 1), asio::detached);
  // poll() runs what is ready and returns, leaving the writer queued behind the held reader.
  ctx.poll();
  // The queued writer bars new readers, so a stream of readers cannot starve it.
  EXPECT_FALSE(lock.try_lock_shared());
  asio::co_spawn(ctx, take(lock, false, order, 2), asio::detached);
  ctx.poll();
  EXPECT_TRUE(order.empty());
  held->release();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncRwLock, CancelledWriterStopsHoldingBackReaders) {
  AsyncRwLock lock;
  asio::io_context ctx;
  std::vector<int> order;
  auto held = lock.try_lock_shared();
  asio::cancellation_signal signal;
  asio::co_spawn(ctx, take(lock, true, order, 1), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ctx.poll();
  ASSERT_FALSE(lock.try_lock_shared());
  // Terminal is the cancellation type that coroutines started with co_spawn accept by default.
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(order.empty());  // the writer never got the lock
  // The first reader still holds the lock, so this succeeds only if the cancelled writer no longer
  // counts as waiting.
  EXPECT_TRUE(lock.try_lock_shared());
  held->release();
}

}  // namespace
}  // namespace vossel::storage::test
