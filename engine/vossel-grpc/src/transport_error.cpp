/*
 * Builds transport errors from a text or the Disconnected kind, passing on the source location it
 * was handed.
 */
#include "vossel/grpc/transport_error.hpp"

namespace vossel::grpc {

TransportError other_error(std::string text, std::source_location loc) {
  return TransportError::internal(std::move(text), loc);
}

TransportError disconnected_error(std::source_location loc) {
  return TransportError::make(error_set::Disconnected{}, loc);
}

}  // namespace vossel::grpc
