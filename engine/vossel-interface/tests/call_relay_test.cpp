/*
 * Tests the relay that carries engine events from a call to the caller's callback on a task of its
 * own. The delivery tests spawn a relay, send events through an execution context attached to it,
 * close the sending side and then wait for the task, in that order: the task ends only after the
 * queued events are delivered, so what the callback wrote can be read afterwards. Further tests
 * cover shares that keep a relay open, the idle record and the report interval.
 */
#include "vossel/interface/call_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vossel/interface/process_setup.hpp"

namespace vossel::interface {
namespace {

using namespace std::chrono_literals;

// Runs `body` as the call would: inside a context whose events go to `relay`.
template <class Body>
void run_in_call(const CallRelay& relay, Body body) {
  // The relay is attached before the scope makes the context current, and the scope ends on
  // return, so the code after this helper runs outside the call.
  auto context = make_execution_context();
  attach_relay(*context, relay);
  storage::ExecutionContextScope scope(context);
  body();
}

// An event without a MessageEvent payload gives an empty text, not a failure.
std::string message_text(const storage::EngineEvent& event) {
  const auto* payload = event.payload_as<MessageEvent>();
  return payload ? std::string(payload->text.view()) : std::string();
}

TEST(CallRelay, WithoutCallbackNoTaskRunsAndEventsAreDropped) {
  CallRelay relay = spawn_relay_task(std::nullopt);
  EXPECT_FALSE(relay.task.has_value());
  // With no callback the relay starts out cancelled, and the emit below must simply return.
  EXPECT_TRUE(relay.cancel.is_cancelled());
  run_in_call(relay, [] { storage::emit_engine_event(make_message_event("nobody hears this")); });
}

TEST(CallRelay, EventsArriveInOrderIncludingThoseSentJustBeforeTheEnd) {
  std::vector<std::string> seen;  // only the relay task touches it until the join
  // Counts the callbacks running at the same time; fetch_add returns the old value, so anything
  // but 0 means that two overlapped.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  CallRelay relay = spawn_relay_task(VosselEventCallback([&](const storage::EngineEvent& event) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    seen.push_back(message_text(event));
    inside.fetch_sub(1);
    return storage::EventAnswer{0};
  }));
  ASSERT_TRUE(relay.task.has_value());
  run_in_call(relay, [] {
    for (int i = 0; i < 300; ++i) storage::emit_engine_event(make_message_event(std::to_string(i)));
  });
  relay.close_sending();  // the call ends right after its last event
  // The vector has no lock, so it is read only after this wait has shown that the task ended.
  ASSERT_TRUE(relay.task->wait_for(10s));
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_FALSE(overlapped.load());
}

TEST(CallRelay, SlowCallbackDoesNotHoldTheCallBack) {
  // Holds the callback at its first event until the sends are done; if sending waited for the
  // callback, run_in_call would never return.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> delivered{0};
  CallRelay relay = spawn_relay_task(VosselEventCallback([&](const storage::EngineEvent&) {
    released.wait();
    delivered.fetch_add(1);
    return storage::EventAnswer{0};
  }));
  run_in_call(relay, [] {
    for (int i = 0; i < 5; ++i) storage::emit_engine_event(make_message_event("slow"));
  });
  // The call got through all its sends while the callback still waits.
  EXPECT_LT(delivered.load(), 5);
  relay.close_sending();
  // Must come before the wait below, as the task can't finish while its callback is blocked on the
  // future.
  release.set_value();
  ASSERT_TRUE(relay.task->wait_for(10s));
  EXPECT_EQ(delivered.load(), 5);
}

TEST(CallRelay, CompletionHookGetsTheAnswerOnce) {
  CallRelay relay = spawn_relay_task(VosselEventCallback([](const storage::EngineEvent& event) {
    // The message kind is 5, so the hook is expected to get 5 * 10 = 50.
    return static_cast<storage::EventAnswer>(event.kind * 10);
  }));
  std::atomic<int> calls{0};
  std::atomic<storage::EventAnswer> answer{0};
  run_in_call(relay, [&] {
    storage::emit_engine_event_awaiting_answer(make_message_event("question"), [&](storage::EventAnswer a) {
      answer = a;
      calls.fetch_add(1);
    });
  });
  relay.close_sending();
  ASSERT_TRUE(relay.task->wait_for(10s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(answer.load(), 50);
}

TEST(CallRelay, ACallbackThatThrowsStillGetsTheLaterEvents) {
  std::vector<std::string> seen;  // only the relay task touches it until the join
  CallRelay relay = spawn_relay_task(VosselEventCallback([&](const storage::EngineEvent& event) {
    seen.push_back(message_text(event));
    // Thrown after the event is recorded, so the vector shows the delivery although no answer was
    // produced.
    if (seen.size() == 1) throw std::runtime_error("the caller's callback failed");
    return storage::EventAnswer{7};
  }));
  std::atomic<int> first_hook{0};
  std::atomic<storage::EventAnswer> second_answer{0};
  run_in_call(relay, [&] {
    storage::emit_engine_event_awaiting_answer(make_message_event("first"), [&](storage::EventAnswer) { ++first_hook; });
    storage::emit_engine_event_awaiting_answer(make_message_event("second"),
                                               [&](storage::EventAnswer a) { second_answer = a; });
    storage::emit_engine_event(make_message_event("third"));
  });
  relay.close_sending();
  ASSERT_TRUE(relay.task->wait_for(10s));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
  // The hook of the event whose callback threw is not called at all, not even with 0.
  EXPECT_EQ(first_hook.load(), 0);
  EXPECT_EQ(second_answer.load(), 7);
}

TEST(CallRelay, MessageEventsCarryTimeAndText) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  storage::EngineEvent event = make_message_event("hello");
  EXPECT_EQ(event.kind, kMessageEventKind);
  const auto* payload = event.payload_as<MessageEvent>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->text.view(), "hello");
  // Index 5 is just past the five characters of "hello", where the terminator must stand.
  EXPECT_EQ(payload->text.data()[5], '\0');
  EXPECT_GE(payload->unix_time_ms, static_cast<std::uint64_t>(before));
}

TEST(CallRelay, IdleRecordClosesOnlyAtZero) {
  RelayIdleRecord record;
  // One item is still counted, so the close is refused and the record stays open.
  record.counter = 1;
  EXPECT_FALSE(close_relay_if_idle(record));
  EXPECT_FALSE(record.closed);
  record.counter = 0;
  EXPECT_TRUE(close_relay_if_idle(record));
  EXPECT_TRUE(record.closed);
}

TEST(CallRelay, ReportStateFollowsTheContextLevel) {
  // No context is current here, so reporting starts off.
  EXPECT_FALSE(new_call_report_state()->reporting);
  auto context = make_execution_context();
  context->event_level = 2;
  storage::ExecutionContextScope scope(context);
  auto state = new_call_report_state();
  EXPECT_TRUE(state->reporting);
  EXPECT_EQ(state->items_done, 0u);
  // 100 ms applies while the test has set no interval; below, 3 is lifted to the floor of 10 and
  // 250 is taken as it is.
  EXPECT_EQ(report_interval(*context), 100ms);
  context->event_interval_ms = 3;
  EXPECT_EQ(report_interval(*context), 10ms);
  context->event_interval_ms = 250;
  EXPECT_EQ(report_interval(*context), 250ms);
}

// A share taken during the call keeps the relay open after the call's end:
// events sent through the call's context still reach the callback, and the
// relay finishes only once the share is gone.
TEST(CallRelay, AShareKeepsTheRelayOpenPastTheCall) {
  std::mutex lock;
  std::vector<std::string> seen;  // guarded by lock
  CallRelay relay = spawn_relay_task(VosselEventCallback([&](const storage::EngineEvent& event) {
    std::lock_guard guard(lock);
    seen.push_back(message_text(event));
    return storage::EventAnswer{0};
  }));
  auto context = make_execution_context();
  attach_relay(*context, relay);
  std::optional<RelayShare> share = take_relay_share(*context);
  ASSERT_TRUE(share && share->held());
  {
    storage::ExecutionContextScope scope(context);
    storage::emit_engine_event(make_message_event("during"));
  }
  relay.close_sending();
  EXPECT_TRUE(relay.shared());
  {
    storage::ExecutionContextScope scope(context);
    storage::emit_engine_event(make_message_event("after"));
  }
  EXPECT_FALSE(relay.task->finished()) << "the share holds the relay open";
  // Sending was closed above, so this share is the last hold on the relay; with it gone the task
  // can deliver what is queued and end.
  share->release();
  EXPECT_FALSE(relay.shared());
  ASSERT_TRUE(relay.task->wait_for(10s));
  std::lock_guard guard(lock);
  EXPECT_EQ(seen, (std::vector<std::string>{"during", "after"}));
  // A closed relay gives no share, and its context sends nowhere.
  EXPECT_FALSE(take_relay_share(*context).has_value());
}

TEST(CallRelay, NoShareOfARelayNobodyListensTo) {
  CallRelay relay = spawn_relay_task(std::nullopt);
  auto context = make_execution_context();
  attach_relay(*context, relay);
  EXPECT_FALSE(take_relay_share(*context).has_value());
  // A context that no relay was attached to gives no share either.
  EXPECT_FALSE(take_relay_share(storage::ExecutionContext{}).has_value());
  EXPECT_FALSE(relay.shared());
}

}  // namespace
}  // namespace vossel::interface
