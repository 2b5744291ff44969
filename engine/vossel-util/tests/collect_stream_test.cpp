/*
 * Runs producer coroutines against collect_stream, which gathers what they send into one vector or
 * one error. The cases set the possible endings against each other: an item error, the producer's
 * own error, an exception, a producer destroyed midway and a cancelled collector. Where timing
 * matters, the producer runs on a background thread while the test polls the collector's context
 * itself, and atomics carry the progress between the two. Such a test first waits until the
 * producer has reached a known point, and only then destroys or cancels something.
 */
#include "vossel/util/collect_stream.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util_test_support.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::util::test {
namespace {

using Error = error_set::MergeError;
using Result = std::expected<std::vector<int>, Error>;

Error error_of(std::string text) { return Error::internal(std::move(text)); }

// Sends `count` numbers from 0; stops quietly when the collector refuses one.
ProducerBody<int, Error> counting_producer(int count) {
  // The coroutine reads count through the closure, so the returned body must stay alive until the
  // coroutine has ended.
  return [count](StreamSender<int, Error> sender) -> asio::awaitable<std::expected<void, Error>> {
    for (int i = 0; i < count; ++i) {
      if (co_await sender.send(i)) break;
    }
    co_return std::expected<void, Error>();
  };
}

TEST(CollectStream, CollectsEveryItemInSendOrderPastTheChannelCapacity) {
  // Zero items must give an empty vector and not an error; 3 items fit into the channel, while
  // 1000 exceed its 256 slots and get through only if the collector takes items while the producer
  // is still sending.
  for (int count : {0, 3, 1000}) {
    Result result = run_await(collect_stream<int, Error>(counting_producer(count)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(result->size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ((*result)[i], i);
  }
}

// g++ 12 takes asio's matched frame allocation of this large coroutine for a
// mismatched new/delete pair once it inlines the destroy path (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Two items, two item errors, then 600 more items; returns its own error when `fails`.
asio::awaitable<std::expected<void, Error>> send_error_then_more(StreamSender<int, Error> sender,
                                                                 std::atomic<int>* refused_sends, bool fails) {
  // The results of these four sends are dropped on purpose: how far the collector has got decides
  // whether the second error is still accepted, and the outcome must be the same either way.
  co_await sender.send(1);
  co_await sender.send(2);
  co_await sender.send(std::unexpected(error_of("item failed")));
  co_await sender.send(std::unexpected(error_of("second item error")));
  for (int i = 0; i < 600; ++i) {
    // A refusal does not leave the loop, so all 600 sends are tried and the producer still reaches
    // its own return value after the collector has closed the stream.
    if (co_await sender.send(4)) ++*refused_sends;
  }
  if (fails) co_return std::unexpected(error_of("producer failed"));
  co_return std::expected<void, Error>();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(CollectStream, TheFirstItemErrorWinsOverLaterItemsAndTheProducersOwnError) {
  struct Case {
    const char* name;
    bool producer_fails;
  };
  for (const Case& c : {Case{"producer succeeds", false}, Case{"producer fails", true}}) {
    BackgroundContext producer_context;
    std::atomic<int> refused_sends{0};
    // The lambda only forwards to a coroutine function, whose parameters are kept in its own
    // frame; the coroutine therefore does not depend on this closure staying alive.
    ProducerBody<int, Error> body = [&refused_sends, fails = c.producer_fails](StreamSender<int, Error> sender) {
      return send_error_then_more(std::move(sender), &refused_sends, fails);
    };
    Result result = run_await(collect_stream<int, Error>(std::move(body), producer_context.executor()));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), "item failed") << c.name;
    // 600 items cannot all fit in 256 slots, so sends failed after the close.
    EXPECT_GT(refused_sends.load(), 0) << c.name;
  }
}

TEST(CollectStream, AfterAnItemErrorTheCollectorEndsOnceTheQueueIsDrainedEvenWithASenderLeft) {
  // A copy of the sender outlives the producer (as one handed to a helper
  // would): after the error nothing more can arrive, so it must not be awaited.
  std::optional<StreamSender<int, Error>> lingering;
  ProducerBody<int, Error> body = [&lingering](StreamSender<int, Error> sender)
      -> asio::awaitable<std::expected<void, Error>> {
    // This copy keeps the channel from ever seeing its last sender go, so the end of the senders
    // cannot be what ends the collector here.
    lingering.emplace(sender);
    co_await sender.send(1);
    co_await sender.send(std::unexpected(error_of("item failed")));
    co_return std::expected<void, Error>();
  };
  asio::io_context ctx;
  std::optional<Result> result;
  auto collect = [&]() -> asio::awaitable<void> {
    result.emplace(co_await collect_stream<int, Error>(std::move(body), ctx.get_executor()));
  };
  asio::co_spawn(ctx, collect(), asio::detached);
  // Producer and collector share this thread: once no handler is ready, both
  // have gone as far as they can.
  while (ctx.poll() > 0) ctx.restart();
  // The outcome is noted before the lingering sender is released, because the release would let a
  // waiting collector finish and hide the failure. The second drain then lets such a collector end
  // while the locals it refers to still exist.
  const bool ended = result.has_value();
  lingering.reset();
  while (ctx.poll() > 0) ctx.restart();
  ASSERT_TRUE(ended) << "the collector waited for a sender after the stream was closed";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().display(), "item failed");
}

TEST(CollectStream, TheProducersOwnErrorIsTheResultWithoutItemErrors) {
  BackgroundContext producer_context;
  ProducerBody<int, Error> body = [](StreamSender<int, Error> sender) -> asio::awaitable<std::expected<void, Error>> {
    co_await sender.send(1);
    co_return std::unexpected(error_of("producer failed"));
  };
  // The item 1 was sent before the failure, yet the caller gets the error alone and no partial
  // vector.
  Result result = run_await(collect_stream<int, Error>(std::move(body), producer_context.executor()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "producer failed");
}

TEST(CollectStream, AnExceptionEscapingTheProducerIsRaisedInTheCollector) {
  BackgroundContext producer_context;
  ProducerBody<int, Error> body = [](StreamSender<int, Error> sender) -> asio::awaitable<std::expected<void, Error>> {
    co_await sender.send(1);
    throw std::runtime_error("producer broke");
  };
  // The throw happens on the producer's thread, so the exception has to be carried over and raised
  // again, with its type kept, in the coroutine that awaits the collection.
  EXPECT_THROW(run_await(collect_stream<int, Error>(std::move(body), producer_context.executor())), std::runtime_error);
}

TEST(CollectStream, AProducerDestroyedBeforeFinishingGivesDidNotFinish) {
  auto producer_context = std::make_unique<BackgroundContext>();
  std::atomic<bool> sent{false};
  ProducerBody<int, Error> body = [&sent](StreamSender<int, Error> sender) -> asio::awaitable<std::expected<void, Error>> {
    co_await sender.send(1);
    // Set after the send has completed, so the test does not tear the context down before the
    // first item was accepted. The long timer then keeps the producer suspended, and it cannot
    // finish by itself during the test.
    sent = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::expected<void, Error>();
  };
  asio::io_context ctx;
  std::optional<Result> result;
  auto collect = [&]() -> asio::awaitable<void> {
    result.emplace(co_await collect_stream<int, Error>(std::move(body), producer_context->executor()));
  };
  asio::co_spawn(ctx, collect(), asio::detached);
  ASSERT_TRUE(poll_until(ctx, [&] { return sent.load(); }));
  // The thread is joined first; destroying the io_context then destroys the pending wait and the
  // coroutine suspended on it. Neither its co_return nor a throw is reached, so the collector must
  // notice the end without any result.
  producer_context.reset();  // shuts its runtime down under the waiting producer
  ASSERT_TRUE(poll_until(ctx, [&] { return result.has_value(); }));
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().display(), "streaming producer task did not finish");
}

TEST(CollectStream, CancellingTheCollectorEndsItAndStopsTheProducerAtItsNextSend) {
  BackgroundContext producer_context;
  std::atomic<int> sent{0};
  std::atomic<bool> producer_stopped{false};
  // The count serves as the next value too, and the loop ends at the first refused send, so
  // producer_stopped becomes true only after a refusal.
  ProducerBody<int, Error> body = [&](StreamSender<int, Error> sender) -> asio::awaitable<std::expected<void, Error>> {
    while (!(co_await sender.send(sent.load()))) ++sent;
    producer_stopped = true;
    co_return std::expected<void, Error>();
  };
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  bool done = false;
  bool threw = false;
  std::optional<Result> result;
  auto collect = [&]() -> asio::awaitable<void> {
    try {
      result.emplace(co_await collect_stream<int, Error>(std::move(body), producer_context.executor()));
    } catch (const std::system_error&) {
      threw = true;
    }
    done = true;
  };
  // The slot is bound to the completion token, which is how co_spawn lets an emitted signal reach
  // the operation the coroutine is suspended in.
  asio::co_spawn(ctx, collect(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Starts the collector; ctx is not polled again until the cancel has been emitted.
  ctx.poll();
  // The collector does not run meanwhile, so the producer fills the channel
  // and waits; the wake for the first item is already on its way when the
  // cancel comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent.load() < static_cast<int>(kCollectStreamCapacity) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The count may exceed the capacity, since the collector can have taken an item during the poll
  // and so made room for another.
  ASSERT_GE(sent.load(), static_cast<int>(kCollectStreamCapacity));
  EXPECT_FALSE(producer_stopped.load());
  // The signal is emitted on the thread that polls ctx, so it falls between two handlers and never
  // races with the running collector.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(poll_until(ctx, [&] { return done; }));
  EXPECT_FALSE(threw) << "the cancelled collector ended with an exception";
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // Cancellation arrives as an error value with the same text as for a destroyed producer, not as
  // an exception.
  EXPECT_EQ(result->error().display(), "streaming producer task did not finish");
  // Besides checking the stop, this wait keeps the locals alive until the producer has made its
  // last use of them.
  ASSERT_TRUE(poll_until(ctx, [&] { return producer_stopped.load(); }));
}

}  // namespace
}  // namespace vossel::util::test
