#include "vossel/session/transport_errors.hpp"

#include <utility>

namespace vossel::session {

namespace es = error_set;

error_set::StorageError storage_error_from_transport(error_set::TransportError error,
                                                     const storage::Address& address, std::source_location loc) {
  using es::StorageError;
  // The transport set orders NotFound before AddressNotFound and puts NoRemote
  // after it; the conversion goes by kind so "No remote configured" is never
  // reported as a missing address.
  if (error.is<es::Disconnected>()) return StorageError::make(es::Disconnected{}, loc);
  if (error.is<es::SlowDown>()) return StorageError::make(es::SlowDown{}, loc);
  // Same kinds in both sets: the conversion keeps the member and its trace.
  if (error.is<es::NotAuthorized>() || error.is<es::NotAuthenticated>()) return StorageError(std::move(error));
  if (error.is<es::NotFound>() || error.is<es::AddressNotFound>()) {
    return StorageError::make(es::AddressNotFound{es::ContentAddress{address.hash, address.tail}}, loc);
  }
  return StorageError::make(es::NotConnected{error.display()}, loc);
}

}  // namespace vossel::session
