#include "vossel/storage/engine_events.hpp"

#include <utility>

#include "vossel/storage/channel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::storage {

EventText EventText::copy(std::string_view text) {
  EventText out;
  if (!text.empty()) out.text_.emplace(text);
  return out;
}

void emit_engine_event(EngineEvent event) {
  // Outside an engine call nobody can receive the event. Engine calls always
  // install a context, so only tests and tools reach this.
  auto context = try_current_execution_context();
  if (!context) return;
  send_engine_event_if_admitted(*context, std::move(event), std::nullopt);
}

void emit_engine_event_awaiting_answer(EngineEvent event, std::function<void(EventAnswer)> completion) {
  auto context = try_current_execution_context();
  if (!context) return;
  if (context->event_filter != nullptr && !context->event_filter(event)) return;
  post_engine_event(context->event_sender, EventMessage{std::move(event), std::nullopt, std::move(completion)});
}

void send_engine_event_if_admitted(const ExecutionContext& context, EngineEvent event,
                                   std::optional<EventAttachment> attachment) {
  if (context.event_filter != nullptr && !context.event_filter(event)) return;
  post_engine_event(context.event_sender, EventMessage{std::move(event), std::move(attachment), nullptr});
}

void post_engine_event(const EventSender& sender, EventMessage message) {
  auto owner = ChannelSender<EventMessage>::upgrade(sender.channel());
  if (!owner) return;
  // An unbounded channel refuses only when its receiver has gone.
  (void)owner->try_send(std::move(message));
}

bool emit_path_event(std::string_view path, std::uint8_t decision) {
  if (decision == 2) return false;
  emit_engine_event(make_engine_event(EngineEventKind::PathState, PathStateEvent{decision, EventText::copy(path)}));
  return true;
}

}  // namespace vossel::storage
