#pragma once
// The relay of one engine call's events to the caller's callback. The call's
// execution context sends into an unbounded channel (sending never waits or
// fails for room); one relay task on the engine's main runtime takes the
// events out in send order and calls the callback, one at a time, so the
// callback is never entered twice at once for one call and a slow callback
// delays later events but not the call. When the call drops its sending end
// the relay delivers what is still queued and finishes.
//
// A relay share keeps the relay open past its call: work that outlives the
// call (a notification subscription's event loop) holds one, and the relay
// ends only once the call and every share have let go.
//
// Lock: RelayIdleRecord::lock guards its counter and closed mark only; a
// share is counted under the event channel's own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vossel/base/cancel.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::interface {

// The caller's event callback: called with each event (valid only for the
// call; a callback that keeps a text copies it), from a runtime worker
// thread; its answer goes to the event's completion hook when it has one.
// One that throws loses that event (its hook is not called) and is still
// called with the call's later events.
using VosselEventCallback = std::function<storage::EventAnswer(const storage::EngineEvent&)>;

inline constexpr std::uint32_t kMessageEventKind = 5;

// Kind 5: a text message with the wall-clock time it was made.
struct MessageEvent {
  std::uint64_t unix_time_ms = 0;
  storage::EventText text;
};

// A kind-5 event holding a copy of `text` and the current time.
storage::EngineEvent make_message_event(std::string_view text);

struct RelayIdleRecord {
  std::mutex lock;
  std::uint64_t counter = 0;
  bool closed = false;
};

// True when the record's counter is 0, and then marks the record closed.
bool close_relay_if_idle(RelayIdleRecord& record);

// Waits for the relay task's end.
class RelayJoinHandle {
 public:
  struct State;
  explicit RelayJoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool finished() const;
  // Blocks the calling thread until the task has finished. Must not be called
  // from the relay's own runtime while its callback may need that thread.
  void wait() const;
  // Waits at most `limit`; true when the task finished.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<State> state_;
};

struct RelayChannelEnds;

class CallRelay {
 public:
  explicit CallRelay(std::shared_ptr<RelayChannelEnds> ends);
  CallRelay(CallRelay&&) noexcept = default;
  CallRelay& operator=(CallRelay&&) noexcept = default;
  ~CallRelay();

  // The non-owning handle for the call's ExecutionContext::event_sender.
  storage::EventSender event_sender() const;
  // Ends the call's side: the relay delivers what is queued, then finishes
  // (once no share is held). Idempotent; also done by the destructor.
  void close_sending();
  // Whether a sender other than the call's own keeps the relay open (a share
  // taken during the call). Meaningful after close_sending.
  bool shared() const;

  base::CancelSource cancel;  // the relay's own token; cancelled when there is no task
  std::shared_ptr<RelayIdleRecord> idle = std::make_shared<RelayIdleRecord>();
  std::optional<RelayJoinHandle> task;  // none without a callback

 private:
  std::shared_ptr<RelayChannelEnds> ends_;
};

// Sets up the relay of one call. Without a callback no task is spawned, the
// token is cancelled and the call's events are discarded. With one, the relay
// task runs on the main runtime, inside the caller's execution context when
// the caller runs in one.
CallRelay spawn_relay_task(std::optional<VosselEventCallback> callback);

// Installs `relay`'s sending handle into `context`.
void attach_relay(storage::ExecutionContext& context, const CallRelay& relay);

// A lasting sender on a call's relay. Events sent by the tasks of the call's
// context while it is held reach the call's callback, also after the call
// resolved. Move-only; released by release() or its end.
class RelayShare {
 public:
  RelayShare() = default;
  RelayShare(RelayShare&&) noexcept = default;
  RelayShare& operator=(RelayShare&&) noexcept = default;
  RelayShare(const RelayShare&) = delete;
  RelayShare& operator=(const RelayShare&) = delete;
  bool held() const { return sender_.share_state() != nullptr; }
  void release() { sender_.reset(); }

 private:
  friend std::optional<RelayShare> take_relay_share(const storage::ExecutionContext& context);
  explicit RelayShare(storage::ChannelSender<storage::EventMessage> sender) : sender_(std::move(sender)) {}
  storage::ChannelSender<storage::EventMessage> sender_;
};

// A share of `context`'s relay; nullopt when the relay is already closed
// (its call and every share let go) or nobody listens to it.
std::optional<RelayShare> take_relay_share(const storage::ExecutionContext& context);

// The shared reporting record of a call: counters from 0 and whether the
// current context's reporting level is non-zero (false outside any call).
struct CallReportState {
  std::mutex lock;
  std::uint64_t items_done = 0;
  std::uint64_t items_total = 0;
  std::uint64_t bytes_done = 0;
  std::chrono::steady_clock::time_point last_report{};
  bool reporting = false;
};
std::shared_ptr<CallReportState> new_call_report_state();

// The context's reporting interval: 100 ms when unset (0), at least 10 ms.
std::chrono::milliseconds report_interval(const storage::ExecutionContext& context);

}  // namespace vossel::interface
