/*
 * Tests how progress updates travel from senders to one receiver through a bounded channel, and
 * how nested stages map their own 0 to 100 percent into a slice of the whole. Scopes carry an
 * offset and a scale; a relay started from a scope reads the stage's channel on the io_context and
 * forwards mapped updates, while a narrowed sender forwards within the send itself. Channels end
 * when their last sender is gone, so the relay tests confine stage handles to an inner block and
 * run the context after it. The final tests cover stages that must not be cancelled.
 */
#include "tw2/vcs/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

namespace tw2::vcs {
namespace {

namespace pu = progress_updates;
using namespace std::chrono_literals;

// Everything queued on `receiver` right now, as readable text.
std::vector<std::string> drain(ProgressReceiver& receiver) {
  std::vector<std::string> out;
  // try_receive does not wait: it gives an empty result once nothing is queued, whether or not
  // senders remain. To tell a pause from the end, callers ask finished().
  while (auto update = receiver.try_receive()) {
    std::visit(
        [&](const auto& u) {
          using T = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<T, pu::Message>) out.push_back("msg:" + u.text);
          if constexpr (std::is_same_v<T, pu::MessageNoWrap>) out.push_back("line:" + u.text);
          if constexpr (std::is_same_v<T, pu::Percent>) out.push_back(std::to_string(u.value));
          if constexpr (std::is_same_v<T, pu::Cancelable>) out.push_back(u.value ? "cancelable" : "uncancelable");
        },
        *update);
  }
  return out;
}

// Runs `io` until it has no work left (every relay ended); false when that
// takes implausibly long.
bool run_until_idle(asio::io_context& io) {
  // run_for returns either when no work is left or when the time is up, and only the first marks
  // the context as stopped. A relay that never ends therefore shows up as false instead of a hang.
  io.run_for(60s);
  return io.stopped();
}

TEST(ProgressChannelTest, FullChannelDropsFurtherUpdates) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  // Nothing is received during the loop, so the first 64 messages, m0 to m63, fill the channel and
  // m64 to m69 are lost. A full channel discards the newest update, not the oldest.
  for (int i = 0; i < 70; ++i) try_send_progress(root.sender, pu::Message{"m" + std::to_string(i)});
  const auto got = drain(root.receiver);
  ASSERT_EQ(got.size(), kProgressChannelSlots);
  EXPECT_EQ(got.front(), "msg:m0");
  EXPECT_EQ(got.back(), "msg:m63");
  // Room again once the receiver has taken updates.
  try_send_progress(root.sender, pu::Percent{5});
  EXPECT_EQ(drain(root.receiver), std::vector<std::string>{"5"});
}

TEST(ProgressChannelTest, EndsAfterQueuedUpdatesWhenLastSenderGoes) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  std::optional<ProgressSender> last;
  {
    ProgressSender a = std::move(root.sender);
    ProgressSender b = a;
    // Keeps one copy alive beyond the block. The original was moved into a, so after a and b are
    // destroyed this is the only sender left.
    last = b;
    try_send_progress(a, pu::Percent{1});
    try_send_progress(b, pu::Percent{2});
  }
  EXPECT_EQ(drain(root.receiver), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(root.receiver.finished()) << "one copy is still held";
  try_send_progress(last, pu::Percent{3});
  last.reset();
  EXPECT_EQ(drain(root.receiver), std::vector<std::string>{"3"}) << "queued updates come before the end";
  EXPECT_TRUE(root.receiver.finished());
  EXPECT_FALSE(root.receiver.try_receive().has_value());
}

TEST(ProgressChannelTest, SendingWithoutSenderOrReceiverIsHarmless) {
  try_send_progress(std::optional<ProgressSender>{}, pu::Message{"dropped"});
  asio::io_context io;
  auto channel = std::make_unique<ProgressChannel>(make_progress_channel(io.get_executor()));
  ProgressSender sender = channel->sender;
  // Destroys the receiver together with the channel's own sender, leaving only the local copy. The
  // sends that follow outnumber the slots, so they would show any blocking or failure on a closed
  // channel.
  channel.reset();  // receiver gone
  for (int i = 0; i < 100; ++i) try_send_progress(sender, pu::Percent{50});
  SUCCEED();
}

TEST(ProgressChannelTest, ConcurrentSendersNeverOverfillTheChannel) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the sender. The 4000 sends meet no receiver until the
    // threads are joined, so the drain must find exactly the slot count, neither more nor fewer.
    threads.emplace_back([sender = root.sender] {
      for (int i = 0; i < 1000; ++i) try_send_progress(sender, pu::Percent{1});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(drain(root.receiver).size(), kProgressChannelSlots);
}

TEST(MapProgressPercentTest, MapsRoundsAndClamps) {
  struct Case {
    float offset;
    float scale;
    std::uint8_t percent;
    std::uint8_t expected;
  };
  // The result is offset plus scale times percent, as a whole percentage. Halves round up: 0.425
  // at 0 percent is 42.5 and gives 43, and 0.05 times 50 percent is 2.5 and gives 3. Results
  // outside the range are clamped: 0.9 + 0.5 gives 100, and -0.2 + 0.01 gives 0.
  const std::vector<Case> cases = {
      {0.0f, 1.0f, 40, 40},   {0.5f, 0.5f, 0, 50},    {0.5f, 0.5f, 100, 100}, {0.425f, 0.375f, 0, 43},
      {0.425f, 0.375f, 100, 80}, {0.0f, 0.05f, 50, 3}, {0.9f, 0.5f, 100, 100}, {-0.2f, 0.1f, 10, 0},
      {0.0f, 1.0f, 250, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.scale) + " " + std::to_string(c.percent));
    EXPECT_EQ(map_progress_percent(c.offset, c.scale, c.percent), c.expected);
  }
}

TEST(ProgressScopeTest, NarrowingComposesRanges) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  auto owner = std::make_shared<int>(7);
  const ProgressHandle handle{CancellationToken(), root.sender, owner};
  const ProgressScope scope = open_progress_scope(handle);
  EXPECT_EQ(scope.offset, 0.0f);
  EXPECT_EQ(scope.scale, 1.0f);
  EXPECT_EQ(scope.owner, owner);
  // The second narrowing is relative to the first: the offset is 0.05 + 0.75 * 0.5 = 0.425 and the
  // scale 0.75 * 0.5 = 0.375. The sender and owner pass through unchanged.
  const ProgressScope inner = narrow_progress_scope(narrow_progress_scope(scope, 0.05f, 0.75f), 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(inner.offset, 0.425f);
  EXPECT_FLOAT_EQ(inner.scale, 0.375f);
  EXPECT_EQ(inner.owner, owner);
  EXPECT_TRUE(inner.sender.has_value());
}

TEST(ProgressRelayTest, TwiceNarrowedScopeMapsIntoItsSlice) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  auto owner = std::make_shared<int>(1);
  {
    const ProgressHandle handle{CancellationToken(), root.sender, owner};
    const ProgressScope inner =
        narrow_progress_scope(narrow_progress_scope(open_progress_scope(handle), 0.05f, 0.75f), 0.5f, 0.5f);
    CancellationToken token;
    const ProgressHandle stage = start_progress_relay(inner, token, io.get_executor());
    EXPECT_EQ(stage.owner, owner);
    // These updates wait in the stage's channel until the context runs. With the slice 0.425 to
    // 0.8, 0 percent arrives as 43 and 100 percent as 80; the text between them passes unmapped
    // and keeps its place.
    try_send_progress(stage.sender, pu::Percent{0});
    try_send_progress(stage.sender, pu::MessageNoWrap{"copying"});
    try_send_progress(stage.sender, pu::Percent{100});
  }
  ASSERT_TRUE(run_until_idle(io)) << "the relay ends once its senders are gone";
  EXPECT_EQ(drain(root.receiver), (std::vector<std::string>{"43", "line:copying", "80"}));
}

TEST(ProgressRelayTest, PercentagesNeverGoBack) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  {
    const ProgressScope scope = open_progress_scope({CancellationToken(), root.sender, nullptr});
    const ProgressHandle stage = start_progress_relay(scope, CancellationToken(), io.get_executor());
    // Values below the highest one forwarded, the second 10 and the 39, are dropped. Equal values
    // still pass, which is why 40 arrives three times.
    for (std::uint8_t p : {10, 40, 10, 39, 40, 40, 41}) try_send_progress(stage.sender, pu::Percent{p});
    try_send_progress(stage.sender, pu::Message{"done"});
  }
  ASSERT_TRUE(run_until_idle(io));
  EXPECT_EQ(drain(root.receiver), (std::vector<std::string>{"10", "40", "40", "40", "41", "msg:done"}));
}

// Narrowed senders forward at once, so parts of one operation keep their
// order; each part never goes back, and the channel ends with the last one.
TEST(NarrowedSenderTest, PartsForwardInOrderAndNeverGoBack) {
  // This context is never run: the updates reach the root channel during the send calls, unlike
  // with a relay.
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  {
    const ProgressSender first = narrowed_progress_sender(root.sender, 0.0f, 0.6f);
    const ProgressSender inner = narrowed_progress_sender(first, 0.5f, 0.5f);  // 30 % to 60 %
    const ProgressSender second = narrowed_progress_sender(root.sender, 0.6f, 0.2f);
    try_send_progress(first, pu::Percent{50});
    // Passes through both mappings: 100 percent of inner is 100 percent of first, which is 60
    // percent of the root.
    try_send_progress(inner, pu::Percent{100});
    try_send_progress(second, pu::Percent{0});
    try_send_progress(first, pu::Percent{40});  // behind what it forwarded: dropped
    try_send_progress(second, pu::Message{"syncing"});
    try_send_progress(second, pu::Percent{100});
    // Arrives as 60 although the root has already seen 80. The rule against going back holds for
    // each part on its own, not across parts that share a root.
    try_send_progress(first, pu::Percent{100});
  }
  EXPECT_EQ(drain(root.receiver), (std::vector<std::string>{"30", "60", "60", "msg:syncing", "80", "60"}));
}

TEST(ProgressRelayTest, RelaysChainAndEndInTurn) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  {
    const ProgressScope top = open_progress_scope({CancellationToken(), root.sender, nullptr});
    const ProgressHandle outer = start_progress_relay(narrow_progress_scope(top, 0.5f, 0.5f), CancellationToken(),
                                                      io.get_executor());
    // The inner scope carries the outer stage's sender, so the outer channel cannot end before the
    // inner relay lets go. A value of 100 becomes 50 in the outer stage and then 0.5 + 0.5 * 0.5,
    // or 75, at the root.
    const ProgressHandle inner = start_progress_relay(narrow_progress_scope(open_progress_scope(outer), 0.0f, 0.5f),
                                                      outer.cancel, io.get_executor());
    try_send_progress(inner.sender, pu::Percent{100});
  }
  ASSERT_TRUE(run_until_idle(io));
  EXPECT_EQ(drain(root.receiver), std::vector<std::string>{"75"});
}

TEST(ProgressRelayTest, ScopeWithoutSenderDropsEverything) {
  asio::io_context io;
  // A default scope has no sender. A relay started from it must still empty its channel and end,
  // or the context would never run out of work.
  ProgressScope silent;
  try_send_progress(silent.sender, pu::Percent{50});
  {
    const ProgressHandle stage = start_progress_relay(silent, CancellationToken(), io.get_executor());
    try_send_progress(stage.sender, pu::Percent{50});
  }
  EXPECT_TRUE(run_until_idle(io));
}

TEST(ProgressRelayTest, ReleasedRootReceiverDoesNotStopTheRelay) {
  asio::io_context io;
  auto root = std::make_unique<ProgressChannel>(make_progress_channel(io.get_executor()));
  const ProgressScope scope = open_progress_scope({CancellationToken(), root->sender, nullptr});
  // The scope still holds a sender whose receiver is now gone. The relay has to keep consuming the
  // stage's updates and end normally even though nothing can be delivered.
  root.reset();
  {
    const ProgressHandle stage = start_progress_relay(scope, CancellationToken(), io.get_executor());
    for (int i = 0; i < 100; ++i) try_send_progress(stage.sender, pu::Percent{static_cast<std::uint8_t>(i)});
  }
  EXPECT_TRUE(run_until_idle(io));
}

TEST(ProgressRelayTest, RelayRunsOnAnotherThread) {
  asio::io_context io;
  // Without the guard, run() could return on the new thread before the relay has been started, and
  // nothing would be forwarded.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  ProgressChannel root = make_progress_channel(io.get_executor());
  {
    // The scope takes the test's only root sender, so the root channel ends with the relay.
    const ProgressScope scope = open_progress_scope({CancellationToken(), std::move(root.sender), nullptr});
    const ProgressHandle stage = start_progress_relay(scope, CancellationToken(), io.get_executor());
    // Only 21 updates are sent, fewer than the root channel's 64 slots, so none is lost there for
    // lack of room however slowly this thread drains.
    for (std::uint8_t p = 0; p <= 20; ++p) {
      try_send_progress(stage.sender, pu::Percent{p});
      std::this_thread::yield();
    }
  }
  // The root channel ends once the relay has forwarded everything and let go.
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Relies on finished() staying false while updates are still queued; otherwise the last ones
  // would be missed. The deadline keeps a relay that never ends from hanging the test.
  while (!root.receiver.finished() && std::chrono::steady_clock::now() < deadline) {
    for (auto& s : drain(root.receiver)) got.push_back(s);
    std::this_thread::sleep_for(1ms);
  }
  // Dropping the guard lets run() return, so it must come before the join. The join in turn
  // precedes the ASSERT below, because an early return with a joinable thread would terminate the
  // process.
  work.reset();
  runner.join();
  EXPECT_TRUE(root.receiver.finished());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "20");
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(std::stoi(got[i - 1]), std::stoi(got[i]));
}

TEST(UncancellableStageTest, MarksTheStageAndShieldsItFromCancellation) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  CancellationToken operation;
  {
    const ProgressScope scope =
        narrow_progress_scope(open_progress_scope({operation, root.sender, nullptr}), 0.5f, 0.5f);
    auto [stage, guard] = enter_uncancellable_stage(scope, io.get_executor());
    // Cancelled after the stage was entered: the stage gets a fresh token, so work already under
    // way in it does not see this.
    operation.cancel();
    EXPECT_FALSE(stage.cancel.is_cancelled()) << "the stage's token is its own";
    try_send_progress(stage.sender, pu::Percent{50});
    // Runs only what is ready, without blocking. If it were left out, the 75 could still be
    // waiting in the stage's channel when release() reports "cancelable", and the expected order
    // would not hold.
    io.poll();  // the relay forwards while the stage is still running
    guard.release();
    guard.release();  // once only
  }
  ASSERT_TRUE(run_until_idle(io));
  EXPECT_EQ(drain(root.receiver), (std::vector<std::string>{"uncancelable", "75", "cancelable"}));
}

TEST(UncancellableStageTest, GuardOffersCancelableWhenDestroyed) {
  asio::io_context io;
  ProgressChannel root = make_progress_channel(io.get_executor());
  {
    const ProgressScope scope = open_progress_scope({CancellationToken(), root.sender, nullptr});
    auto stage = enter_uncancellable_stage(scope, io.get_executor());
    // Both the moved-from guard and the new one are destroyed at the end of the block, yet only
    // one "cancelable" is expected, so a move must hand over the duty to send it.
    UncancellableGuard moved = std::move(stage.second);
  }
  ASSERT_TRUE(run_until_idle(io));
  EXPECT_EQ(drain(root.receiver), (std::vector<std::string>{"uncancelable", "cancelable"}));
}

}  // namespace
}  // namespace tw2::vcs
