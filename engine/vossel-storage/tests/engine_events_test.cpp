/*
 * Checks the path of engine events from emission to the consumer's queue. Code running inside an
 * execution context emits an event, the context's filter may reject it, and the context's sender
 * posts it to a channel that the tests drain. The cases cover payload contents, release of
 * attachments on rejection, posting after either end is gone, and order under concurrent emitters.
 * The emit helpers find the context through the calling thread, so a scope has to be open there
 * for an event to arrive.
 */
#include "vossel/storage/engine_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::storage::test {
namespace {

// Keeps the channel's owner alive beside a context that holds just a handle; resetting the owner
// ends the stream even while the handle exists.
struct Call {
  EventChannel channel = make_event_channel();
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();
  Call() { context->event_sender = channel.handle(); }

  // Takes what is queued now and does not wait, so emitters must be finished before the call if
  // their events are to be counted.
  std::vector<EventMessage> drain() {
    std::vector<EventMessage> out;
    while (auto message = channel.receiver.try_receive()) out.push_back(std::move(*message));
    return out;
  }
};

bool drop_path_events(const EngineEvent& event) {
  return event.kind != static_cast<std::uint32_t>(EngineEventKind::PathState);
}

TEST(EngineEvents, PathEventCarriesDecisionTextAndLength) {
  Call call;
  ExecutionContextScope scope(call.context);
  EXPECT_FALSE(emit_path_event("a/b", 2)) << "admitted paths send nothing";
  EXPECT_TRUE(emit_path_event("a/b", 1));
  EXPECT_TRUE(emit_path_event("", 0));
  auto messages = call.drain();
  ASSERT_EQ(messages.size(), 2u);

  const auto& first = messages[0].event;
  EXPECT_EQ(first.kind, 102u);
  const auto* payload = first.payload_as<PathStateEvent>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->state, 1);
  ASSERT_NE(payload->path.data(), nullptr);
  // Four bytes are compared although the length is 3: the stored text has a terminating zero that
  // the length leaves out.
  EXPECT_EQ(std::memcmp(payload->path.data(), "a/b\0", 4), 0);
  EXPECT_EQ(payload->path.length(), 3u);
  EXPECT_FALSE(messages[0].attachment.has_value());

  const auto* empty = messages[1].event.payload_as<PathStateEvent>();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->state, 0);
  EXPECT_EQ(empty->path.data(), nullptr);
  EXPECT_EQ(empty->path.length(), 0u);
}

TEST(EngineEvents, FilteredEventReleasesAttachmentAndQueuesNothing) {
  Call call;
  call.context->event_filter = drop_path_events;
  auto bytes = std::shared_ptr<const std::byte[]>(new std::byte[4]());
  std::weak_ptr<const std::byte[]> watch = bytes;
  // The only strong reference moves into the attachment, so the weak pointer expires once the
  // rejected event's attachment is released.
  send_engine_event_if_admitted(*call.context,
                                make_engine_event(EngineEventKind::PathState, PathStateEvent{1, EventText::copy("x")}),
                                EventAttachment{std::move(bytes), 4});
  EXPECT_TRUE(watch.expired());
  send_engine_event_if_admitted(*call.context,
                                make_engine_event(EngineEventKind::CommitWriteProgress, CommitWriteProgressEvent{}),
                                std::nullopt);
  auto messages = call.drain();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].event.kind, 113u);
}

TEST(EngineEvents, DroppedAfterConsumerOrOwnersGoneAndOutsideCalls) {
  EXPECT_TRUE(emit_path_event("no/call", 1)) << "outside a call the event is built and dropped";
  {
    Call call;
    ExecutionContextScope scope(call.context);
    call.channel.receiver.close_and_discard();
    emit_path_event("late", 0);  // receiver gone: dropped, no error
  }
  Call call;
  EventSender handle = call.channel.handle();
  call.channel.owner.reset();
  post_engine_event(handle, EventMessage{make_engine_event(EngineEventKind::PathState, PathStateEvent{}), {}, nullptr});
  EXPECT_FALSE(call.channel.receiver.try_receive().has_value());
  EXPECT_TRUE(call.channel.receiver.is_finished()) << "a non-owning handle never reopens an ended stream";
}

TEST(EngineEvents, EachTaskKeepsItsOwnOrder) {
  Call call;
  constexpr int kTasks = 4;
  constexpr std::uint64_t kPerTask = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&call, t] {
      ExecutionContextScope scope(call.context);
      for (std::uint64_t i = 0; i < kPerTask; ++i) {
        CommitWriteProgressEvent progress;
        // The thread number travels in value[0] and the sequence number in count, so the consumer
        // can sort out interleaved messages.
        progress.value[0] = static_cast<std::uint8_t>(t);
        progress.count = static_cast<std::uint32_t>(i);
        emit_engine_event(make_engine_event(EngineEventKind::CommitWriteProgress, progress));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> next(kTasks, 0);
  std::size_t total = 0;
  for (auto& message : call.drain()) {
    const auto* progress = message.event.payload_as<CommitWriteProgressEvent>();
    ASSERT_NE(progress, nullptr);
    // Threads may interleave freely: as (thread, count), the sequence (0,0), (1,0), (0,1) passes,
    // but (0,1) before (0,0) fails because next[0] is still 0.
    EXPECT_EQ(progress->count, next[progress->value[0]]++);
    ++total;
  }
  // 4 * 2000 = 8000; the order check alone would miss events lost from the end of a thread's
  // sequence.
  EXPECT_EQ(total, kTasks * kPerTask);
}

TEST(EngineEventsDeathTest, CurrentContextIsRequired) {
  EXPECT_DEATH((void)current_execution_context(), "ExecutionContext not set on VOSSEL_CONTEXT");
}

}  // namespace
}  // namespace vossel::storage::test
