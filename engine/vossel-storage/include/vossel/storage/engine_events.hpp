#pragma once
// Engine events: the facts and progress an engine call reports to its caller
// while it runs. Any task of the call, on any thread, hands an event to the
// call's event channel through emit_engine_event; the call's entry point owns
// the receiving side and relays each event to the caller's callback.
//
// Emitting never fails and never waits: an event the context's filter refuses,
// an event emitted after the call's consumer has gone, and an event emitted
// outside any engine call are dropped silently.

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossel::storage {

struct ExecutionContext;

namespace channel_detail {
template <class T>
struct ChannelState;
}  // namespace channel_detail

// Event kinds sent by the revision code. Other operations define their own.
enum class EngineEventKind : std::uint32_t {
  CallFinished = 2,
  PathState = 102,
  StageRequestCount = 103,
  StageProgress = 104,
  StageTally = 105,
  StagedStateStored = 106,
  PathStaged = 107,
  UnstageStarted = 108,
  UnstageProgress = 109,
  UnstageFinished = 110,
  UnstageStateStored = 111,
  PathUnstaged = 112,
  CommitWriteProgress = 113,
  InvalidPathIgnored = 132,
  StateDumpNode = 152,
  CommitPipelineStart = 158,
  CommitPipelineProgress = 159,
  CommitPipelineEnd = 160,
  RevisionCommitted = 161,
  PathRealized = 179,
  RealizeProgress = 180,
};

// A text field of an event: an owned NUL-terminated copy and its length
// without the NUL; an empty text is held as no buffer and length 0.
class EventText {
 public:
  EventText() = default;
  static EventText copy(std::string_view text);
  const char* data() const noexcept { return text_ ? text_->c_str() : nullptr; }
  std::uint64_t length() const noexcept { return text_ ? text_->size() : 0; }
  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }

 private:
  std::optional<std::string> text_;
};

// One event: its kind and the payload that kind defines. Records of every
// kind have the same size and move by value; the payload owns what it holds.
struct EngineEvent {
  std::uint32_t kind = 0;
  std::any payload;

  template <class Payload>
  const Payload* payload_as() const noexcept {
    return std::any_cast<Payload>(&payload);
  }
};

template <class Payload>
EngineEvent make_engine_event(EngineEventKind kind, Payload payload) {
  return EngineEvent{static_cast<std::uint32_t>(kind), std::any(std::move(payload))};
}

// Kind 102: a walked path that the repository filter held back.
// state: 0 the path is ignored (the ignore rules), 1 it lies outside the
// working view (the view rules); 2 (admitted) is never sent.
struct PathStateEvent {
  std::uint8_t state = 0;
  EventText path;
};

// Kind 113: progress of a commit's content writes: the write tracker's
// callback arguments as they were given, the 16-byte value and the full
// 32-bit count.
struct CommitWriteProgressEvent {
  std::array<std::uint8_t, 16> value{};
  std::uint32_t count = 0;
};

// Kind 161: a revision a commit stored as its branch's latest, with the
// number and parents read from the committed state's header.
struct RevisionCommittedEvent {
  std::array<std::uint8_t, 16> repository{};
  std::array<std::uint8_t, 16> branch{};
  std::array<std::uint8_t, 32> revision{};
  std::uint64_t revision_number = 0;
  std::array<std::uint8_t, 32> parent{};
  std::array<std::uint8_t, 32> other_parent{};  // all zero unless a merge

  bool operator==(const RevisionCommittedEvent&) const = default;
};

// Kind 132: a path the caller named that the operation ignores.
struct InvalidPathIgnoredEvent {
  EventText path;
};

// Kind 152: one node of a state dump.
struct StateDumpNodeEvent {
  EventText path;  // display path, with "/" after a directory
  std::uint32_t node_id = 0;
  std::uint32_t parent_id = 0;
  std::uint32_t sibling_id = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  EventText detail;
};

// Kind 179: one path a realization handled (written, created, renamed,
// re-moded or removed).
struct PathRealizedEvent {
  EventText path;
  std::uint64_t size = 0;     // the node's size where a node was realized, else 0
  std::uint16_t action = 0;   // the change action, 1 to 4; anything else is sent as 0
  bool is_file = false;
};

// Kind 180: a snapshot of a realization's progress record, in this order.
// Work done is files_realized + deletions_realized; work to do is
// deletions_total + files_total.
struct RealizeProgressEvent {
  std::uint64_t files_realized = 0;
  std::uint64_t files_total = 0;
  std::uint64_t deletions_realized = 0;
  std::uint64_t deletions_total = 0;
  std::uint64_t merges_resolved = 0;
  std::uint64_t merges_conflicted = 0;
  std::uint64_t bytes_realized = 0;
  std::uint64_t bytes_total = 0;
  bool producer_finished = false;

  bool operator==(const RealizeProgressEvent&) const = default;
};

// Raw bytes relayed together with an event (the service process's relay);
// released when the last holder drops it.
struct EventAttachment {
  std::shared_ptr<const std::byte[]> bytes;
  std::size_t size = 0;
};

// The caller's answer to an event that expects one.
using EventAnswer = std::int64_t;

// The item of an event channel. `completion`, when set, is called exactly
// once with the caller's answer after the callback has seen the event; an
// event dropped before delivery never calls it.
struct EventMessage {
  EngineEvent event;
  std::optional<EventAttachment> attachment;
  std::function<void(EventAnswer)> completion;
};

// Answers true to admit an event, false to drop it.
using EventFilter = bool (*)(const EngineEvent&);

// A non-owning handle to a call's event channel: it never keeps the channel
// open, and posts only while the channel has an owning sender.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<channel_detail::ChannelState<EventMessage>> channel)
      : channel_(std::move(channel)) {}
  const std::shared_ptr<channel_detail::ChannelState<EventMessage>>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<channel_detail::ChannelState<EventMessage>> channel_;
};

// Hands `event` to the current engine call's channel (see the file comment).
void emit_engine_event(EngineEvent event);

// Applies `context`'s event filter, then posts. A refused event and its
// attachment are released at once.
void send_engine_event_if_admitted(const ExecutionContext& context, EngineEvent event,
                                   std::optional<EventAttachment> attachment);

// As emit_engine_event, for an event whose sender waits for the caller's
// answer: `completion` gets it once the caller's callback has run. A dropped
// event never calls `completion`.
void emit_engine_event_awaiting_answer(EngineEvent event, std::function<void(EventAnswer)> completion);

// Appends `message` to the channel behind `sender` while it has an owning
// sender and a receiver; drops it otherwise.
void post_engine_event(const EventSender& sender, EventMessage message);

// Sends kind 102 for a path the filter held back. Decision 2 (admitted) sends
// nothing. Returns whether an event was sent.
bool emit_path_event(std::string_view path, std::uint8_t decision);

}  // namespace vossel::storage
