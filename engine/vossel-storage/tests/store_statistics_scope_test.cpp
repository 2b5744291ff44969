/*
 * Checks that a StoreStatisticsScope sends the growth of the engine counters during its lifetime
 * as one event. The event travels through the execution context installed at that moment into a
 * channel, which StatisticsCall owns and reads back. A context must therefore still be installed
 * when the scope reports.
 */
#include "vossel/storage/store_statistics_scope.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::storage::test {
namespace {

constexpr std::size_t kFilesRead = static_cast<std::size_t>(CallCounter::FilesRead);

// The statistics events a call received.
struct StatisticsCall {
  EventChannel channel = make_event_channel();
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();
  StatisticsCall() { context->event_sender = channel.handle(); }

  std::vector<CallStatisticsEvent> statistics() {
    std::vector<CallStatisticsEvent> out;
    // Takes out whatever is queued without waiting, so a second call returns only events sent
    // since the first.
    while (auto message = channel.receiver.try_receive())
      if (const auto* payload = message->event.payload_as<CallStatisticsEvent>(); payload && message->event.kind == 231)
        out.push_back(*payload);
    return out;
  }
};

TEST(StoreStatisticsScope, DeltaIsTheIncreaseAndZeroForACounterThatWentDown) {
  CallStatisticsSnapshot before{}, after{};
  before[0] = 5;
  after[0] = 9;
  // A drop from 7 to 3 gives 0 rather than the huge value an unsigned subtraction would wrap to.
  before[1] = 7;
  after[1] = 3;
  const auto event = store_statistics_delta(before, after);
  EXPECT_EQ(event.counters[0], 4u);
  EXPECT_EQ(event.counters[1], 0u);
}

TEST(StoreStatisticsScope, EndOfScopeSendsEvent231OnceWithTheScopesIncrease) {
  enum class End { Destroyed, ReportedThenDestroyed, Discarded };
  const struct {
    End end;
    std::size_t events;
  } cases[] = {{End::Destroyed, 1}, {End::ReportedThenDestroyed, 1}, {End::Discarded, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    StatisticsCall call;
    {
      // Declared before the statistics scope and so destroyed after it, which keeps the context
      // installed while the destructor reports.
      ExecutionContextScope installed(call.context);
      StoreStatisticsScope statistics;
      engine_statistics().add(CallCounter::FilesRead, 3);
      if (c.end == End::ReportedThenDestroyed) statistics.report();
      if (c.end == End::Discarded) statistics.discard();
      engine_statistics().add(CallCounter::FilesRead, 1);  // after an explicit end: not counted
    }
    const auto seen = call.statistics();
    ASSERT_EQ(seen.size(), c.events);
    if (!seen.empty()) {
      // Destruction alone reports 3 + 1 = 4; an explicit report has already fixed the value at 3.
      EXPECT_EQ(seen[0].counters[kFilesRead], c.end == End::Destroyed ? 4u : 3u);
    }
  }
}

TEST(StoreStatisticsScope, NothingIsSentWithoutAnExecutionContext) {
  StatisticsCall call;
  {
    // The optional allows the context to be removed while the statistics scope is still alive, so
    // its destructor finds none.
    std::optional<ExecutionContextScope> installed(std::in_place, call.context);
    StoreStatisticsScope statistics;
    installed.reset();
  }
  EXPECT_TRUE(call.statistics().empty());
  report_store_statistics_delta(CallStatisticsSnapshot{});
  EXPECT_TRUE(call.statistics().empty());
}

}  // namespace
}  // namespace vossel::storage::test
