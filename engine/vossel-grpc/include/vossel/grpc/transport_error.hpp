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
#include "vossel/error_set/remote_status.hpp"

namespace vossel::grpc {

using error_set::TransportError;

template <class T>
using TransportResult = std::expected<T, TransportError>;

// The one mapping of a failed call's status (remote_status.hpp).
using error_set::display_remote_status;
using error_set::map_remote_status_error;
using error_set::RemoteStatus;

// "Other" that displays exactly `text`.
TransportError other_error(std::string text, std::source_location loc = std::source_location::current());
TransportError disconnected_error(std::source_location loc = std::source_location::current());

}  // namespace vossel::grpc
