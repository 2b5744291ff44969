/*
 * Checks that a store event reporter turns store progress into numbered events on the channel of
 * the execution context it was made in. Each test builds a call with its own channel and context,
 * makes the reporter while that context is current, sends reports, then drains the channel and
 * compares kinds and values in order. The reporter keeps its context alive, so it works after the
 * scope has ended, and none is made when no context is current.
 */
#include "vossel/repository/store_event_reporter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::repository::reporter_test {
namespace {

// A stand-alone call: events sent through the context arrive in the channel owned here, so the
// object must outlive the reports whose events it drains.
struct Call {
  storage::EventChannel channel = storage::make_event_channel();
  std::shared_ptr<storage::ExecutionContext> context = std::make_shared<storage::ExecutionContext>();
  Call() { context->event_sender = channel.handle(); }

  // Kind and value of every queued event; an event of another payload
  // shows as its kind with the value ~0.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> drain() {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    // Takes messages until none is waiting, so a later drain shows only what was sent after this
    // one.
    while (auto message = channel.receiver.try_receive()) {
      const auto* payload = message->event.payload_as<StoreEvent>();
      out.emplace_back(message->event.kind, payload ? payload->value : ~std::uint64_t{0});
    }
    return out;
  }
};

using Operation = void (StoreEventReporter::*)(std::uint64_t) const;

TEST(StoreEventReporter, EachOperationSendsItsOwnEventWithTheValue) {
  const struct {
    Operation operation;
    std::uint32_t kind;
  } cases[] = {
      {&StoreEventReporter::report_223, 223}, {&StoreEventReporter::report_224, 224},
      {&StoreEventReporter::report_225, 225}, {&StoreEventReporter::report_226, 226},
      {&StoreEventReporter::report_227, 227}, {&StoreEventReporter::report_228, 228},
  };
  Call call;
  storage::ExecutionContextScope scope(call.context);
  auto reporter = make_store_event_reporter();
  ASSERT_TRUE(reporter.has_value());
  EXPECT_EQ(reporter->context(), call.context);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;
  // Different values per operation show a mix-up between them: 0, then 2^40 - 1, then eight times
  // that, and so on. A value cut to 32 bits would not match.
  std::uint64_t value = 0;
  for (const auto& c : cases) {
    ((*reporter).*c.operation)(value);
    expected.emplace_back(c.kind, value);
    value = value * 7 + 0xffff'ffff'ffull;  // 0 first, then values beyond 32 bits
  }
  // The slot form reaches the same six, in the same order.
  for (std::size_t slot = 0; slot < kStoreEventKinds.size(); ++slot) {
    reporter->report(slot, slot + 1);
    expected.emplace_back(kStoreEventKinds[slot], slot + 1);
  }
  // One past the last slot sends nothing and does not fail; expected is left as it is, so a stray
  // event would break the comparison.
  reporter->report(kStoreEventKinds.size(), 99);
  EXPECT_EQ(call.drain(), expected);
}

// A true result lets the event through, so only kind 225 is held back.
bool refuse_225(const storage::EngineEvent& event) { return event.kind != 225; }

TEST(StoreEventReporter, TheContextsFilterDecidesAndTheReporterOutlivesTheScope) {
  Call call;
  call.context->event_filter = refuse_225;
  std::optional<StoreEventReporter> reporter;
  {
    storage::ExecutionContextScope scope(call.context);
    reporter = make_store_event_reporter();
  }
  ASSERT_TRUE(reporter.has_value());
  std::weak_ptr<storage::ExecutionContext> watch = call.context;
  // With the scope closed and this reference dropped, the reporter is the remaining owner, as the
  // expiry check after its reset confirms.
  call.context.reset();
  EXPECT_FALSE(watch.expired()) << "the reporter holds the context";
  // Six reports go out, but slot 2 is kind 225 and is filtered, so five events arrive.
  for (std::size_t slot = 0; slot < kStoreEventKinds.size(); ++slot) reporter->report(slot, 5);
  EXPECT_EQ(call.drain(), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                              {223, 5}, {224, 5}, {226, 5}, {227, 5}, {228, 5}}));
  reporter.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(StoreEventReporter, NoneOutsideAnExecutionContext) {
  // Makes sure no context is left current on this thread; otherwise the next check would test
  // nothing.
  ASSERT_EQ(storage::try_current_execution_context(), nullptr);
  EXPECT_FALSE(make_store_event_reporter().has_value());
}

}  // namespace
}  // namespace vossel::repository::reporter_test
