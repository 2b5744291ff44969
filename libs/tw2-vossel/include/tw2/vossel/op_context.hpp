#pragma once
// The per-call operation context: the buffer that collects every event of
// one engine call, the slot that holds the operation's progress sender while
// the call runs, and the event callback handed to the engine.
//
// Locks: the callback's state lock, the progress slot's lock and the event
// buffer's lock are never held together. The callback takes them one at a
// time in that order; the frame takes the buffer, then the slot, once each
// after the call has completed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tw2/vcs/progress_channel.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel {

using ::vossel::client::VosselEvent;
using ::vossel::client::VosselEventCallback;

// Every event of one call, in arrival order. Lock: `mutex` guards `events`.
struct EventBuffer {
  std::mutex mutex;
  std::vector<VosselEvent> events;
};

// The progress sender while the call runs; none once the frame emptied it.
// Lock: `mutex` guards `sender`.
struct ProgressSlot {
  std::mutex mutex;
  std::optional<vcs::ProgressSender> sender;
};

struct BackendOpContext {
  std::shared_ptr<EventBuffer> event_buffer;
  std::shared_ptr<ProgressSlot> progress_slot;
  // Offers a text update when the progress text changed and a percentage when
  // it grew (within this call), without waiting, then appends a copy of the
  // event (payloads own their texts) to the buffer. Thread-safe.
  VosselEventCallback callback;

  // Takes every event collected so far, leaving the buffer empty.
  std::vector<VosselEvent> take_events() const;
  // Releases the progress sender: later progress of the call is dropped.
  void clear_progress() const;
};

// A fresh context: empty buffer, the slot holding `sender`, a callback with
// no last text and no percentage sent.
BackendOpContext init_backend_op_log_context(std::optional<vcs::ProgressSender> sender);

}  // namespace tw2::vossel
