/*
 * Sends integers through an unbounded channel and collects them in a coroutine that loops until
 * receive() yields no value. That end comes once the last sender is gone, so the tests release
 * senders explicitly. A successful send returns an empty optional, while a send without a receiver
 * returns the value itself.
 */
#include "vossel/storage/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"

namespace vossel::storage::test {
namespace {

// Holds references only, so the receiver and both outputs must outlive the coroutine.
asio::awaitable<void> drain_into(ChannelReceiver<int>& receiver, std::vector<int>& out, bool& ended) {
  while (auto value = co_await receiver.receive()) out.push_back(*value);
  ended = true;
}

TEST(UnboundedChannel, DeliversInOrderAndEndsWhenSendersAreGone) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::vector<int> out;
  bool ended = false;
  asio::io_context ctx;
  asio::co_spawn(ctx, drain_into(receiver, out, ended), asio::detached);
  ctx.poll();
  EXPECT_TRUE(out.empty());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sender.send(i).has_value());
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(ended);
  { auto gone = std::move(sender); }
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(ended);
}

TEST(UnboundedChannel, SendAfterTheReceiverHasGoneHandsTheValueBack) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.send(42), std::optional<int>(42));
}

TEST(UnboundedChannel, ManyProducersEachValueOnceInPerSenderOrder) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<int> out;
  bool ended = false;
  asio::io_context ctx;
  asio::co_spawn(ctx, drain_into(receiver, out, ended), asio::detached);
  {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread owns a copy of the sender, and all copies must go before the receiver can see
      // the end.
      producers.emplace_back([s = sender, t] {
        for (int i = 0; i < kPerThread; ++i) s.send(t * kPerThread + i);
      });
    }
    // The original sender stays alive until the producers are joined; releasing it after that is
    // what lets the receiving loop finish.
    auto last = std::move(sender);
    std::thread runner([&] { ctx.run(); });
    for (auto& p : producers) p.join();
    { auto gone = std::move(last); }
    runner.join();
  }
  ASSERT_TRUE(ended);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (int v : out) {
    // A value encodes its origin: 4001 is thread 2, item 1. Items of different threads may
    // interleave, but each thread's own items must arrive without gaps or repeats.
    const int t = v / kPerThread;
    EXPECT_EQ(v % kPerThread, next[t]);
    next[t] = v % kPerThread + 1;
  }
}

}  // namespace
}  // namespace vossel::storage::test
