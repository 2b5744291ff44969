#pragma once
// The shape every public engine operation shares: it takes a `VosselGlobals`,
// its own argument record (taken by value: the operation owns it) and an
// optional `VosselEventCallback`, reports what it produces as events and ends
// with the completion event (kind 2) whose payload is the `VosselCallResult`.
// The returned `VosselCall` resolves with the same status once the callback
// has returned for the completion event, and once the callback is released,
// unless the call left work that goes on sending to it (a notification
// subscription, notification.hpp): its events then follow the completion.
//
// Events reach the callback one at a time, in the order the engine sent them,
// from an engine runtime thread; a callback shared between calls guards its
// own state. A call made without a callback runs the same way and its events
// are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "vossel/base/cancel.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::client {

// One event: its kind and the payload that kind defines (`payload_as<T>()`).
using VosselEvent = storage::EngineEvent;

using VosselEventCallback = std::function<void(const VosselEvent&)>;

inline constexpr std::uint32_t kCompletionEventKind = 2;

struct VosselTraceFrame {
  std::string file{};
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message{};  // empty: the frame carries none
};

// The completion event's payload. Success: status 0, no message, no trace.
struct VosselCallResult {
  std::int32_t status = 0;
  std::optional<std::string> message{};
  std::vector<VosselTraceFrame> trace{};  // oldest first

  bool ok() const { return status == 0; }
};

// The completion payload of `event`, or null for any other event.
const VosselCallResult* completion_of(const VosselEvent& event);

// Status codes the interface itself produces.
inline constexpr std::int32_t kStatusInvalidArguments = 3;
inline constexpr std::int32_t kStatusInvalidPath = 4;
inline constexpr std::int32_t kStatusNotSupported = 9;
inline constexpr std::int32_t kStatusServiceUnavailable = 32;
// The engine's refusal to make a repository where one stands already.
inline constexpr std::int32_t kStatusRepositoryAlreadyExists = 58;

// A started call. `wait` blocks until it resolved and gives its status; it
// must not be called from inside the callback of the same call. Copies share
// the call.
//
// `cancel` asks the call to stop; it returns at once and never fails. Only
// work that can stop early looks at it (a clone's tree walk, which then fails
// with "Clone cancelled" and records no anchor; a notification subscribe,
// which then installs nothing, notification.hpp; a sign-in, which then stops
// polling and fails with "Login was cancelled"); every other call runs to
// its end. Either way the call still resolves, with its real status. A call
// delegated to the service process has resolved before its handle is
// returned, so cancelling it does nothing.
class VosselCall {
 public:
  explicit VosselCall(std::shared_future<std::int32_t> status, base::CancelSource cancel = {})
      : status_(std::move(status)), cancel_(std::move(cancel)) {}
  std::int32_t wait() const { return status_.get(); }
  // True once resolved within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const {
    return status_.wait_for(limit) == std::future_status::ready;
  }
  void cancel() { cancel_.cancel(); }

 private:
  std::shared_future<std::int32_t> status_;
  base::CancelSource cancel_;
};

// Collects the events of one call behind a lock, for callers that read them
// after the call (the back end's event buffer has this shape).
class EventLog {
 public:
  VosselEventCallback callback();
  std::vector<VosselEvent> take();

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

}  // namespace vossel::client
