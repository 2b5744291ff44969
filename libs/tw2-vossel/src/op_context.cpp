/*
 * Builds the callback that turns engine events into progress updates and also records every event
 * for the caller. The callback shares its buffer, sender slot and filter state through shared
 * pointers, so it stays usable after the context is gone. Each of the three has its own mutex, and
 * no two are held at once.
 */
#include "tw2/vossel/op_context.hpp"

#include <string>
#include <utility>

#include "tw2/vossel/progress_text.hpp"

namespace tw2::vossel {

namespace {

// What the callback remembers between events of one call. Lock: `mutex`.
struct ProgressMapperState {
  std::mutex mutex;
  std::optional<std::string> last_text;
  bool percentage_sent = false;
  std::uint8_t last_percentage = 0;
};

void offer_to_slot(ProgressSlot& slot, vcs::ProgressUpdate update) {
  std::lock_guard lock(slot.mutex);
  if (slot.sender) slot.sender->try_send(std::move(update));
}

}  // namespace

BackendOpContext init_backend_op_log_context(std::optional<vcs::ProgressSender> sender) {
  auto buffer = std::make_shared<EventBuffer>();
  auto slot = std::make_shared<ProgressSlot>();
  slot->sender = std::move(sender);
  auto state = std::make_shared<ProgressMapperState>();
  VosselEventCallback callback = [buffer, slot, state](const VosselEvent& event) {
    ProgressReading reading = read_progress_event(event);
    std::optional<std::string> text_to_send;
    std::optional<std::uint8_t> percentage_to_send;
    {
      // The filter lock covers only the decision; sending happens after it is released.
      std::lock_guard lock(state->mutex);
      if (reading.text && (!state->last_text || *state->last_text != *reading.text)) {
        state->last_text = *reading.text;
        text_to_send = std::move(reading.text);
      }
      // Percentages only rise: readings of 10, 30, 20, 30 send 10 and 30. Text is sent whenever it
      // differs from the last one.
      if (reading.percentage && (!state->percentage_sent || *reading.percentage > state->last_percentage)) {
        state->last_percentage = *reading.percentage;
        state->percentage_sent = true;
        percentage_to_send = reading.percentage;
      }
    }
    if (text_to_send) offer_to_slot(*slot, vcs::progress_updates::Message{std::move(*text_to_send)});
    if (percentage_to_send) offer_to_slot(*slot, vcs::progress_updates::Percent{*percentage_to_send});
    std::lock_guard lock(buffer->mutex);
    buffer->events.push_back(event);
  };
  return BackendOpContext{std::move(buffer), std::move(slot), std::move(callback)};
}

std::vector<VosselEvent> BackendOpContext::take_events() const {
  std::lock_guard lock(event_buffer->mutex);
  return std::exchange(event_buffer->events, {});
}

void BackendOpContext::clear_progress() const {
  // Declared before the lock so that it is destroyed after the unlock; the sender's destructor
  // then never runs under the slot's mutex.
  std::optional<vcs::ProgressSender> released;
  std::lock_guard lock(progress_slot->mutex);
  released = std::exchange(progress_slot->sender, std::nullopt);
}

}  // namespace tw2::vossel
