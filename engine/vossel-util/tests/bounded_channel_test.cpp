/*
 * Checks a bounded channel from both of its ends: coroutines send numbers while the test body
 * takes values, drops the receiver or closes it. The counters that the coroutines update by
 * reference show how far the sending got. Two tests advance the io_context by hand, so a suspended
 * send shows up as a count that has stopped growing. The last test puts the producers on threads
 * of their own, and its receive loop can end only when no copy of the sender is left.
 */
#include "vossel/util/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "util_test_support.hpp"

namespace vossel::util::test {
namespace {

// Sends 0..count-1, counting the sends that completed; stops at the first failed one.
asio::awaitable<void> send_numbers(BoundedSender<int> sender, int count, int& sent, bool& refused) {
  for (int i = 0; i < count; ++i) {
    // A completed send yields an empty optional and a refused one hands its value back, so a true
    // result means failure.
    if (co_await sender.send(i)) {
      refused = true;
      co_return;
    }
    ++sent;
  }
}

TEST(BoundedChannel, AFullChannelHoldsTheSenderBackUntilAValueIsTaken) {
  auto [sender, receiver] = make_bounded_channel<int>(2);
  int sent = 0;
  bool refused = false;
  asio::io_context ctx;
  asio::co_spawn(ctx, send_numbers(std::move(sender), 3, sent, refused), asio::detached);
  ctx.poll();
  EXPECT_EQ(sent, 2);  // the third send waits for room
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(0));
  ASSERT_TRUE(poll_until(ctx, [&] { return sent == 3; }));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(1));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(2));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(receiver.is_finished());  // the sender ended with its task
}

TEST(BoundedChannel, DroppingTheReceiverFailsAWaitingSend) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  int sent = 0;
  bool refused = false;
  asio::io_context ctx;
  // The sender is copied, not moved, so that the test can still ask is_closed() once the task has
  // ended.
  asio::co_spawn(ctx, send_numbers(sender, 1000, sent, refused), asio::detached);
  ctx.poll();
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  // The send of 1 is suspended because 0 holds the only slot; losing the receiver has to wake it
  // as refused, which leaves the count at 1.
  ASSERT_TRUE(poll_until(ctx, [&] { return refused; }));
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(sender.is_closed());
}

TEST(BoundedChannel, CloseKeepsQueuedValuesAndRefusesNewOnes) {
  auto [sender, receiver] = make_bounded_channel<int>(4);
  EXPECT_FALSE(run(sender.send(7)).has_value());
  receiver.close();
  // The value 8 comes back although three of the four slots are free: the close refuses it, not a
  // lack of room.
  EXPECT_EQ(run(sender.send(8)), std::optional<int>(8));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(7));
  EXPECT_FALSE(receiver.try_receive().has_value());
}

asio::awaitable<void> receive_all(BoundedReceiver<int>& receiver, std::vector<int>& out, bool& ended) {
  while (auto value = co_await receiver.receive()) out.push_back(*value);
  ended = true;
}

TEST(BoundedChannel, ProducersOnOtherThreadsDeliverEachValueOnceInPerSenderOrder) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 3000;
  auto [sender, receiver] = make_bounded_channel<int>(8);
  std::vector<int> out;
  bool ended = false;
  {
    std::vector<std::unique_ptr<BackgroundContext>> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.push_back(std::make_unique<BackgroundContext>());
      // The lambda captures nothing, because a coroutine reaches captures through its closure
      // object, and this one is gone after the iteration. Parameters are copied into the coroutine
      // frame and live as long as it does.
      auto body = [](BoundedSender<int> s, int base, int count) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) co_await s.send(base + i);
      };
      asio::co_spawn(producers.back()->executor(), body(sender, t * kPerThread, kPerThread), asio::detached);
    }
    { auto gone = std::move(sender); }
    asio::io_context ctx;
    asio::co_spawn(ctx, receive_all(receiver, out, ended), asio::detached);
    ASSERT_TRUE(poll_until(ctx, [&] { return ended; }));
  }
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Thread t sends t * 3000 up to t * 3000 + 2999, so v / 3000 names the sender: 3001 belongs to
  // thread 1. Requiring each value to exceed the last one of its sender rules out duplicates and
  // reordering; together with the total size, it rules out losses too.
  std::vector<int> last(kThreads, -1);
  for (int v : out) {
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

}  // namespace
}  // namespace vossel::util::test
