#include "vossel/state/realization_progress.hpp"

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::state {
namespace {

TEST(RealizationTicker, SendsSnapshotsUntilStopped) {
  test::CallContext call;
  auto progress = std::make_shared<RealizationProgress>();
  for (std::size_t i = 0; i < progress->counters.size(); ++i) progress->counters[i] = 10 + i;
  progress->flag = 1;

  auto received = call.run([](test::CallContext& c,
                              std::shared_ptr<RealizationProgress> p) -> asio::awaitable<std::vector<storage::EngineEvent>> {
    auto ticker = co_await RealizationTicker::start(p, std::chrono::milliseconds(1));
    std::vector<storage::EngineEvent> events;
    // Two ticks, with an update in between.
    for (int i = 0; i < 2; ++i) {
      auto message = co_await c.channel.receiver.receive();
      if (!message) break;
      events.push_back(std::move(message->event));
      p->counters[0] = 99;
    }
    co_await ticker.stop();
    EXPECT_TRUE(ticker.finished());
    co_return events;
  }(call, progress));

  ASSERT_EQ(received.size(), 2u);
  for (const auto& event : received) {
    EXPECT_EQ(event.kind, 180u);
    const auto* snapshot = event.payload_as<storage::WorkingCopyUpdateProgressEvent>();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->counters[7], 17u);
    EXPECT_EQ(snapshot->flag, 1);
  }
  EXPECT_EQ(received[1].payload_as<storage::WorkingCopyUpdateProgressEvent>()->counters[0], 99u);
}

TEST(RealizationTicker, AStoppedTickerSendsNothingMore) {
  test::CallContext call;
  auto progress = std::make_shared<RealizationProgress>();
  const bool finished = call.run([](std::shared_ptr<RealizationProgress> p) -> asio::awaitable<bool> {
    // The interval is far beyond the test: a stop before the first tick.
    auto ticker = co_await RealizationTicker::start(p, std::chrono::hours(1));
    co_await ticker.stop();
    co_return ticker.finished();
  }(progress));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(call.events().empty());
}

TEST(NextDeletedChange, PicksTheDeletesInOrder) {
  auto change = [](std::uint16_t action, const char* path) {
    NodeChange c;
    c.action = action;
    c.from.mapping.path = path::vossel_path_value_from_str(path);
    return c;
  };
  struct Case {
    const char* name;
    ChangeList list;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"no deletes", {change(change_action::Add, "a"), change(change_action::Move, "b")}, {}},
      {"empty", {}, {}},
      {"deletes among others",
       {change(change_action::Add, "a"), change(change_action::Delete, "b"), change(change_action::Keep, "c"),
        change(change_action::Delete, "d")},
       {"b", "d"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    auto it = c.list.cbegin();
    while (auto next = next_deleted_change(it, c.list.cend())) {
      got.emplace_back(path::path_ref_as_str(next->from.mapping.path));
      EXPECT_EQ(next->from.mapping.path.pair.use_count(), 2) << c.name;  // the copy shares the path
    }
    EXPECT_EQ(got, c.deleted) << c.name;
    EXPECT_EQ(it, c.list.cend()) << c.name;
  }
}

}  // namespace
}  // namespace vossel::state
