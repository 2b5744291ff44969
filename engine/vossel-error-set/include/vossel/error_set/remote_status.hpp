#pragma once
// How a failed gRPC call's status becomes a `TransportError`. Plain code,
// message and detail bytes, so that every library that meets a call status
// (the gRPC transport, and the sign-in code behind its call seam) maps it
// through this one table.

#include <source_location>
#include <string>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set {

// A failed call's status as the transport saw it; `details` holds the raw
// bytes of the status details (empty when the server sent none).
struct RemoteStatus {
  int code = 0;  // the gRPC status code, 0 OK .. 16 UNAUTHENTICATED
  std::string message;
  std::string details;
};

// The status's display text: "status: <name>, message: \"<message>\"", the
// message with the debug escapes: it is the server's text and goes into logs.
std::string display_remote_status(const RemoteStatus& status);

// UNKNOWN, UNAVAILABLE -> Disconnected; UNAUTHENTICATED -> NotAuthenticated
// and PERMISSION_DENIED -> NotAuthorized, each with the message as a context
// frame when not empty; NOT_FOUND -> NotFound; RESOURCE_EXHAUSTED -> SlowDown;
// FAILED_PRECONDITION with exactly 48 detail bytes -> AddressNotFound of those
// bytes (hash, then context), otherwise "Other" with the context "remote
// rejected the request"; OUT_OF_RANGE -> Oversized(message); UNIMPLEMENTED ->
// NotSupported(message); every other code -> "Other" displaying the status.
// Never fails.
TransportError map_remote_status_error(const RemoteStatus& status,
                                       std::source_location loc = std::source_location::current());

}  // namespace vossel::error_set
