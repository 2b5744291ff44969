/*
 * Drives bounded and unbounded channels through coroutines on a local io_context, and through
 * blocking helpers where no interleaving matters. A send gives back an empty optional when the
 * value was accepted and the value itself when it was not, so a result that holds something means
 * refusal. The tests cover waiting for room, order, closing from either end and waking a waiting
 * receiver. Which handles are still alive decides the outcome of many of them, so moves, copies
 * and short scopes around a handle are part of the test.
 */
#include "vossel/storage/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"

namespace vossel::storage::test {
namespace {

// Sends 0..count-1, counting the sends that completed; stops at the first failed one.
asio::awaitable<void> send_numbers(ChannelSender<int> sender, int count, int& sent, bool& refused) {
  // The coroutine holds its sender by value, so that handle goes away when the coroutine ends. The
  // counter goes up only after a send has completed, so a send still waiting for room is not
  // counted.
  for (int i = 0; i < count; ++i) {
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
  // Runs the coroutine until it can go no further: with a capacity of 2, sends 0 and 1 complete
  // and the third suspends.
  ctx.poll();
  EXPECT_EQ(sent, 2);  // the third send waits for room
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(0));
  ASSERT_TRUE(poll_until(ctx, [&] { return sent == 3; }));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(1));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(2));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(receiver.is_finished());  // the sender ended with its task
}

TEST(BoundedChannel, ReceivingManyTakesTheOldestInOrderAndMakesRoomForWaitingSenders) {
  auto [sender, receiver] = make_bounded_channel<int>(3);
  int sent = 0;
  bool refused = false;
  asio::io_context ctx;
  asio::co_spawn(ctx, send_numbers(std::move(sender), 6, sent, refused), asio::detached);
  ctx.poll();
  EXPECT_EQ(sent, 3);
  // The leading -1 shows whether the call appends to the vector or overwrites it.
  std::vector<int> taken{-1};
  EXPECT_EQ(receiver.try_receive_many(taken, 2), 2u);
  EXPECT_EQ(taken, (std::vector<int>{-1, 0, 1}));  // appended, oldest first, at most `max`
  // Taking two values frees two places, so two more sends complete: 3 + 2 = 5. Value 5 is still
  // waiting and gets in only after the next take.
  ASSERT_TRUE(poll_until(ctx, [&] { return sent == 5; }));
  EXPECT_EQ(receiver.try_receive_many(taken, 10), 3u);
  EXPECT_EQ(taken, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
  ASSERT_TRUE(poll_until(ctx, [&] { return sent == 6; }));
  EXPECT_EQ(receiver.try_receive_many(taken, 10), 1u);
  EXPECT_EQ(receiver.try_receive_many(taken, 10), 0u);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(receiver.is_finished());
}

TEST(BoundedChannel, DroppingTheReceiverFailsAWaitingSend) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  int sent = 0;
  bool refused = false;
  asio::io_context ctx;
  // The sender is copied, not moved, so that the test can still ask its own handle whether the
  // channel is closed.
  asio::co_spawn(ctx, send_numbers(sender, 1000, sent, refused), asio::detached);
  ctx.poll();
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  // The second send was suspended on a full channel. It must resume with a refusal once the
  // receiver is destroyed, or the coroutine would wait forever.
  ASSERT_TRUE(poll_until(ctx, [&] { return refused; }));
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(sender.is_closed());
}

TEST(BoundedChannel, CloseKeepsQueuedValuesAndRefusesNewOnes) {
  auto [sender, receiver] = make_bounded_channel<int>(4);
  EXPECT_FALSE(run_await(sender.send(7)).has_value());
  receiver.close();
  // Three of the four places are free, so the value comes back because of the close and not for
  // lack of room.
  EXPECT_EQ(run_await(sender.send(8)), std::optional<int>(8));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(7));
  EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST(BoundedChannel, CloseWatchersRunOnceWhenTheReceiverGoes) {
  struct Case {
    const char* name;
    bool close_first;  // register after the receiver has closed
    bool by_drop;      // end with the destructor instead of close()
  };
  const Case cases[] = {{"close", false, false}, {"destroyed", false, true}, {"already closed", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_bounded_channel<int>(1);
    int runs = 0;
    if (c.close_first) receiver.close();
    sender.on_receiver_closed([&runs] { ++runs; });
    // A watcher registered after the close has no later event to wait for, so it must run during
    // registration itself.
    EXPECT_EQ(runs, c.close_first ? 1 : 0);
    if (c.by_drop) {
      auto gone = std::move(receiver);
    } else {
      receiver.close();
      // Closing again must not run the watcher a second time.
      receiver.close();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sender.is_closed());
  }
}

TEST(BoundedChannel, CloseAndDiscardDropsQueuedValuesAndEmptiesTheReceiver) {
  auto [sender, receiver] = make_bounded_channel<std::shared_ptr<int>>(4);
  auto value = std::make_shared<int>(5);
  EXPECT_FALSE(run_await(sender.send(value)).has_value());
  // One reference is the test's own and one sits in the queue, which makes the count a probe for
  // when the queued copy is destroyed.
  EXPECT_EQ(value.use_count(), 2);
  receiver.close_and_discard();
  EXPECT_EQ(value.use_count(), 1);  // the queued copy is gone though the sender lives
  EXPECT_TRUE(run_await(sender.send(value)).has_value());
  EXPECT_FALSE(receiver.try_receive().has_value());
  // A live sender does not keep the receiver unfinished once it has closed and been emptied, so
  // the receive below returns empty instead of waiting.
  EXPECT_TRUE(receiver.is_finished());
  EXPECT_FALSE(run_await(receiver.receive()).has_value());
}

TEST(BoundedChannel, SenderResetEndsTheStreamOnceTheLastOneLeaves) {
  auto [sender, receiver] = make_bounded_channel<int>(2);
  auto second = sender;
  EXPECT_FALSE(run_await(sender.send(1)).has_value());
  sender.reset();
  // A second reset on the same handle finds it empty and must do no harm.
  sender.reset();
  EXPECT_TRUE(sender.is_closed());  // an empty sender counts as closed
  EXPECT_FALSE(receiver.is_finished());
  second.reset();
  EXPECT_FALSE(receiver.is_finished());  // a value is still queued
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(1));
  EXPECT_TRUE(receiver.is_finished());
}

// Waits on the channel and on `stop`, as a receiver that watches another
// condition does; ends with -1 when stopped.
asio::awaitable<void> receive_or_stop(ChannelReceiver<int>& receiver, const bool& stop, int& got) {
  for (;;) {
    // Registering comes before the checks. A value or a wake that arrives between the checks and
    // the wait is then tied to this registration instead of being missed, which would leave the
    // coroutine asleep.
    auto registration = receiver.register_readable();
    if (stop) break;
    if (auto value = receiver.try_receive()) {
      got = *value;
      co_return;
    }
    if (receiver.is_finished()) break;
    if (!co_await receiver.wait_readable(registration)) break;
  }
  got = -1;
}

TEST(BoundedChannel, TheWakerEndsAWaitOnAnotherCondition) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  bool stop = false;
  int got = 0;
  asio::io_context ctx;
  asio::co_spawn(ctx, receive_or_stop(receiver, stop, got), asio::detached);
  ctx.poll();
  EXPECT_EQ(got, 0);  // waiting: nothing sent, the sender still there
  auto wake = receiver.waker();
  // The flag must be set before the wake, because the woken coroutine goes round its loop and
  // reads it again.
  stop = true;
  wake();
  ASSERT_TRUE(poll_until(ctx, [&] { return got != 0; }));
  EXPECT_EQ(got, -1);
  { auto gone = std::move(receiver); }
  wake();  // harmless once the channel is gone
  EXPECT_TRUE(sender.is_closed());
}

// Ends when receive gives an empty optional, that is, once the channel has closed or run dry with
// no sender left. The receiver and both outputs are references and must outlive the coroutine.
asio::awaitable<void> receive_all(ChannelReceiver<int>& receiver, std::vector<int>& out, bool& ended) {
  while (auto value = co_await receiver.receive()) out.push_back(*value);
  ended = true;
}

// Thread t sends the values from t * 3000 up to t * 3000 + 2999, so v / 3000 names the sender:
// 7234 belongs to thread 2. The capacity of 8 is tiny next to 9000 values, which makes the
// producers wait for the receiver often.
TEST(BoundedChannel, ProducersOnOtherThreadsDeliverEachValueOnceInPerSenderOrder) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 3000;
  auto [sender, receiver] = make_bounded_channel<int>(8);
  std::vector<int> out;
  bool ended = false;
  {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([s = sender, t] {
        // The lambda captures nothing and takes the sender as a parameter, so what the coroutine
        // uses lives in its own frame. The run call on the thread's own context returns once the
        // sends are done.
        auto body = [](ChannelSender<int> s, int base, int count) -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) co_await s.send(base + i);
        };
        asio::io_context own;
        asio::co_spawn(own, body(s, t * kPerThread, kPerThread), asio::detached);
        own.run();
      });
    }
    { auto gone = std::move(sender); }
    asio::io_context ctx;
    asio::co_spawn(ctx, receive_all(receiver, out, ended), asio::detached);
    // The stream can end only because the test's own sender was dropped above, leaving just the
    // copies held by the producers.
    const bool all_received = poll_until(ctx, [&] { return ended; });
    // Joined before the fatal check: leaving the scope with a joinable thread would terminate the
    // program.
    for (auto& p : producers) p.join();
    ASSERT_TRUE(all_received);
  }
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> last(kThreads, -1);
  for (int v : out) {
    // Values must rise strictly for each sender. Together with the total of 9000, and 3000
    // possible values per sender, this proves that none is lost or repeated.
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

TEST(UnboundedChannel, DeliversInOrderAndEndsWhenSendersAreGone) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::vector<int> out;
  bool ended = false;
  asio::io_context ctx;
  asio::co_spawn(ctx, receive_all(receiver, out, ended), asio::detached);
  ctx.poll();
  EXPECT_TRUE(out.empty());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sender.try_send(i).has_value());
  // A poll that runs out of work can leave the context stopped, and a stopped context runs nothing
  // until it is restarted.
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
  EXPECT_EQ(sender.try_send(42), std::optional<int>(42));
}

TEST(BoundedChannel, TrySendHandsTheValueBackWhenFull) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  EXPECT_FALSE(sender.try_send(1).has_value());
  // The refused 2 is not queued: the next receive gives 1, and the place it frees takes 3.
  EXPECT_EQ(sender.try_send(2), std::optional<int>(2));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(1));
  EXPECT_FALSE(sender.try_send(3).has_value());
}

}  // namespace
}  // namespace vossel::storage::test
