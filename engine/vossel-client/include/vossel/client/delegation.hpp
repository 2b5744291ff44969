#pragma once
// Where a call runs: inside this process, or in the Vossel service process.
// The process-wide answer is worked out once (the global configuration's
// `[service] use_automatically`, overridden by VOSSEL_USE_SERVICE) and kept
// for the life of the process; working copies served through a FUSE mount
// are always sent to the service.
//
// A call that goes to the service is handed over through the service link:
// its globals and argument record become the link's request (the working
// directory filled in), the service's events reach the callback in order,
// then the completion event with the service's status. A FUSE-served call
// only connects to a running service; when none answers it fails with
// status 32 ("Vossel service unavailable: ..., and no service is running",
// or "... no service could be reached or started: {reason}") and runs
// nothing. An unforced call connects or starts the service; the link's own
// failures end it (status 32 or -1). An operation the link has no request
// record for runs nowhere: it ends with status 9. A call with an empty
// repository path is never forced. The events arrive with the link's
// payload (a `vossel::service_link::VosselEvent`); the completion carries a
// `VosselCallResult` as on the in-process road. The call has resolved
// before its handle is returned.
//
// Lock: the decision has its own reader-writer lock; the installed route has
// its own mutex. Neither is held while a call runs.

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client {

// The synchronous process-wide decision (see the file comment). The first
// answer sticks: later changes of the environment or the configuration have
// no effect.
bool use_service_process_sync();

// The answer as far as it is known: none while undecided.
std::optional<bool> cached_service_decision();

// Settles the process-wide answer to "in process" before any engine call:
// asks the synchronous decision while VOSSEL_USE_SERVICE is "0", then puts
// the caller's value (or its absence) back, so that child processes still
// see it. Only a FUSE-served working copy can reach the service afterwards.
// Runs before other threads read the environment. True when the answer is
// "in process" (false: an earlier decision already chose the service).
bool settle_in_process_for_this_process();

// True when the repository `globals` names is configured for the FUSE file
// system (`vfs_type = "fuse"`); false for an empty path and on any failure.
bool repository_config_requires_service(const VosselGlobals& globals);

// VOSSEL_SERVICE_SOCKET when it names a single file (trimmed; not "." or
// "..", no "/", "\\" or NUL), else "vossel_service" (with a warning for an
// unusable value). Computed once per process, by the service link, whose
// connections use the same name.
std::string service_socket_name();

// One delegated call as the service link receives it: the operation's span
// name and service number, the globals (working directory filled in), the
// argument record (a copy of the operation's record type from this
// library's headers) and its debug form. The route reports the call's events to
// `callback` (completion last) and returns its status; `forced` is true when
// the call must not start a service.
struct ServiceCall {
  std::string span_name{};
  std::uint32_t service_number = 0;
  VosselGlobals globals;
  std::any arguments;
  std::string args_debug{};
  bool forced = false;
};
// Connects (or, unforced, starts) the service; none when no service could be
// reached, with the reason text (empty: none is running).
using ServiceRoute = std::function<std::optional<std::int32_t>(const ServiceCall& call,
                                                               const VosselEventCallback& callback,
                                                               std::string& failure_text)>;
// Replaces the route calls take to the service (tests, a stand-in link); an
// empty route puts the service link's own back. The service link's route is
// in place from the start, so no program has to install one.
void install_service_route(ServiceRoute route);

}  // namespace vossel::client
