#pragma once
// The hand-over of a call to the Vossel service process over the service
// link (private): the request built from the call, the call's relay, the
// remote call and the completion event the caller sees last.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vossel/client/delegation.hpp"
#include "vossel/service_link/request_messages.hpp"

namespace vossel::client::detail {

// The link's request for `call`: its globals field by field, and its
// argument record converted to the link's record of the same service
// number. Fails with the reason ("{span} cannot be handed to the Vossel
// service: ...") when the link has no record for the operation, or when
// `arguments` does not hold the operation's record.
std::expected<service_link::ServiceRequestRecord, std::string> service_request_of(const ServiceCall& call);

// The route the client takes by default (a `ServiceRoute`). A forced call
// only connects to a running service; none answering gives none (empty
// `failure_text`), a failed attempt gives none with its text, and nothing
// is sent. Otherwise the service is connected or, unforced, started; every
// event it sends reaches `callback` in order, then one completion event
// (kind 2, a `VosselCallResult` with the service's status), and the
// service's status is returned. The link's own failures arrive as its
// log-message event and end in that completion. An operation the link cannot
// carry is not run anywhere: its completion has status 9. Blocks the
// calling thread until the call has ended.
std::optional<std::int32_t> route_over_service_link(const ServiceCall& call, const VosselEventCallback& callback,
                                                    std::string& failure_text);

}  // namespace vossel::client::detail
