/*
 * Runs relay_events over an unbounded channel and records what its callback sees. The relay is
 * expected to pass events on in the order they were sent, to answer those that carry a reply
 * sender, and to finish with one closing event without a payload. It ends when no sender is left,
 * so both tests drop theirs, one while the relay waits and the other before it starts.
 */
#include "vossel/util/relay.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "util_test_support.hpp"

namespace vossel::util::test {
namespace {

using Message = RelayMessage<std::string, int>;

TEST(Relay, SendersDroppedWithoutSendingGiveExactlyTheClosingEvent) {
  auto [sender, receiver] = storage::make_unbounded_channel<Message>();
  std::vector<std::uint32_t> tags;
  // The callback must return a reply value even here, where no message asks for one.
  RelayCallback<std::string, int> callback = [&](const RelayEvent<std::string>& event) {
    tags.push_back(event.tag);
    EXPECT_FALSE(event.payload.has_value());
    return 0;
  };
  asio::io_context ctx;
  bool ended = false;
  auto relay = [&]() -> asio::awaitable<void> {
    co_await relay_events<std::string, int>(std::move(receiver), std::move(callback), base::CancelToken());
    ended = true;
  };
  asio::co_spawn(ctx, relay(), asio::detached);
  ctx.poll();
  EXPECT_FALSE(ended);  // a sender is still there
  EXPECT_TRUE(tags.empty());
  { auto gone = std::move(sender); }
  ASSERT_TRUE(poll_until(ctx, [&] { return ended; }));
  EXPECT_EQ(tags, std::vector<std::uint32_t>{kRelayClosingTag});
}

TEST(Relay, DeliversEventsInSendOrderAnswersRepliesAndEndsWithTheClosingEvent) {
  auto [sender, receiver] = storage::make_unbounded_channel<Message>();
  std::vector<std::string> seen;
  RelayCallback<std::string, int> callback = [&](const RelayEvent<std::string>& event) {
    seen.push_back(std::to_string(event.tag) + ":" + event.payload.value_or("-"));
    // Ten times the tag, so a reply can be traced to its event: message 1 has the tag 101 and must
    // be answered with 1010.
    return static_cast<int>(event.tag) * 10;
  };
  // More events than one budget, so the relay yields in between.
  constexpr int kEvents = 300;
  auto [reply_sender, reply_receiver] = storage::make_unbounded_channel<int>();
  for (int i = 0; i < kEvents; ++i) {
    Message message{RelayEvent<std::string>{static_cast<std::uint32_t>(100 + i), std::to_string(i)}, std::nullopt};
    // Only this message asks for an answer, so exactly one reply is due however many events are
    // relayed.
    if (i == 1) message.reply = reply_sender;
    // An empty result means the value was accepted. All 300 messages are queued before the relay
    // starts, so it finds a full backlog and does not wait between them.
    EXPECT_FALSE(sender.try_send(std::move(message)).has_value());
  }
  { auto gone = std::move(reply_sender); }
  { auto gone = std::move(sender); }
  base::CancelSource cancel;
  auto relay = [&]() -> asio::awaitable<bool> {
    co_await relay_events<std::string, int>(std::move(receiver), std::move(callback), cancel.token());
    co_return true;
  };
  ASSERT_TRUE(run_await(relay()));
  // The 300 events and the closing one make 301 calls of the callback.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents + 1));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen[i], std::to_string(100 + i) + ":" + std::to_string(i));
  // The "-" stands for the missing payload, which sets the closing event apart from those sent
  // above.
  EXPECT_EQ(seen.back(), "5:-");
  EXPECT_EQ(reply_receiver.try_receive(), std::optional<int>(1010));
  EXPECT_FALSE(cancel.is_cancelled());  // the relay only carries the token
}

}  // namespace
}  // namespace vossel::util::test
