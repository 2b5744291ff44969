#pragma once
// How a failed call of the remote store becomes a storage error.

#include <source_location>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::session {

// Converts the failure of a `StorageTransport` call about `address`:
//   Disconnected, SlowDown      -> the same member, new trace at `loc`
//   NotAuthorized, NotAuthenticated -> the same member, the transport's trace kept
//   NotFound, AddressNotFound   -> AddressNotFound of `address`, new trace at `loc`
//   anything else               -> NotConnected whose reason is the error's
//                                  display text, new trace at `loc`
// Never fails.
error_set::StorageError storage_error_from_transport(
    error_set::TransportError error, const storage::Address& address,
    std::source_location loc = std::source_location::current());

}  // namespace vossel::session
