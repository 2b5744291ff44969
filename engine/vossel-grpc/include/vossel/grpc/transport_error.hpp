#pragma once
// The one error of every gRPC client of the engine, and how a failed gRPC
// status becomes one. `TransportError` is the engine's transport set:
// Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance,
// NotFound, AddressNotFound, NoRemote, NotSupported, Oversized, and
// `Internal` in the place of "Other" (it displays its source's text, after the
// newest context message when a frame carries one).

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::grpc {

using error_set::TransportError;

template <class T>
using TransportResult = std::expected<T, TransportError>;

// A failed call's status as the transport saw it; `details` holds the raw
// bytes of the status details (empty when the server sent none).
struct RemoteStatus {
  int code = 0;  // the gRPC status code, 0 OK .. 16 UNAUTHENTICATED
  std::string message;
  std::string details;
};

// The status's display text: "status: <name>, message: \"<message>\"".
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

// "Other" that displays exactly `text`.
TransportError other_error(std::string text, std::source_location loc = std::source_location::current());
TransportError disconnected_error(std::source_location loc = std::source_location::current());

}  // namespace vossel::grpc
