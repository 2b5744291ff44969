#pragma once
// Whether engine operations are delegated to the service process, and the
// delegated call itself: one request frame, then every event the service
// reports is passed to the caller's execution context as if the operation ran
// here, until `Finished` gives the result code. A delegated call never fails as
// such: a failure becomes a LogMessage event ("Failed to send command to
// Vossel service because: {}"), a CallFinished event with the error report,
// and the code 32 (service unavailable) or -1.
//
// Lock: a decision cell's shared mutex guards its one byte; written at most
// once per racing first decision.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "vossel/base/relay_log.hpp"
#include "vossel/base/unique_fd.hpp"
#include "vossel/interface/call_relay.hpp"
#include "vossel/service_link/reply_messages.hpp"
#include "vossel/service_link/request_messages.hpp"
#include "vossel/service_link/service_socket.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::service_link {

inline constexpr std::int32_t kServiceUnavailableCode = 32;
using base::kRelayLogTarget;

// 0 in process, 1 delegate, 2 not decided yet. Once 0 or 1 it stays.
class ServiceDecisionCell {
 public:
  std::optional<bool> decided() const;
  // Stores the answer unless one is stored already; gives the stored one.
  bool store(bool delegate);

 private:
  mutable std::shared_mutex lock_;
  std::uint8_t value_ = 2;
};

// The process-wide cell.
ServiceDecisionCell& service_decision_cell();

// The decision: the cell's answer once made; otherwise the configured
// `[service] use_automatically` (false when absent or unreadable, the latter
// logged) overridden by VOSSEL_USE_SERVICE, stored in `cell`.
asio::awaitable<bool> poll_vossel_service_decision(ServiceDecisionCell& cell = service_decision_cell());
// The same for synchronous callers that are not on an engine runtime thread.
bool use_service_process_sync(ServiceDecisionCell& cell = service_decision_cell());

// The current directory as text, ill-formed UTF-8 replaced by U+FFFD; none
// when it cannot be read.
std::optional<std::string> current_directory_text();
// Fills an empty working directory with current_directory_text(); leaves a set
// one, or the record when the directory is unreadable.
void default_request_working_dir(ServiceRequestRecord& request);

// The report of a failed call: code 32 or -1, the display text, one frame per
// trace frame in the order added.
ErrorReport service_error_result(const ServiceCallError& error);

// The delegated call. `connection` is an open socket or none (connect or
// start). Events go to `context`; `relay` is the caller's relay and has
// delivered everything when this returns.
asio::awaitable<std::int32_t> poll_vossel_service_call(ServiceRequestRecord request,
                                                       std::optional<base::UniqueFd> connection,
                                                       std::shared_ptr<storage::ExecutionContext> context,
                                                       interface::CallRelay& relay);

// An event as the caller's callback receives it: the kind and a VosselEvent
// payload.
storage::EngineEvent to_engine_event(VosselEvent event);

}  // namespace vossel::service_link
