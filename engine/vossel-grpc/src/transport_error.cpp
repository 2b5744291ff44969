#include "vossel/grpc/transport_error.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vossel::grpc {

namespace {

constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",        "CANCELLED",          "UNKNOWN",        "INVALID_ARGUMENT",  "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",        "UNAVAILABLE",        "DATA_LOSS",
    "UNAUTHENTICATED"};

TransportError with_message(TransportError error, const std::string& message, std::source_location loc) {
  if (!message.empty()) error.push_frame(error_set::Location::with_context(message, loc));
  return error;
}

}  // namespace

std::string display_remote_status(const RemoteStatus& status) {
  const std::string name = status.code >= 0 && static_cast<std::size_t>(status.code) < kCodeNames.size()
                               ? std::string(kCodeNames[static_cast<std::size_t>(status.code)])
                               : std::to_string(status.code);
  return "status: " + name + ", message: \"" + status.message + "\"";
}

TransportError other_error(std::string text, std::source_location loc) {
  return TransportError::internal(std::move(text), loc);
}

TransportError disconnected_error(std::source_location loc) {
  return TransportError::make(error_set::Disconnected{}, loc);
}

TransportError map_remote_status_error(const RemoteStatus& status, std::source_location loc) {
  switch (status.code) {
    case 2:   // UNKNOWN
    case 14:  // UNAVAILABLE
      return disconnected_error(loc);
    case 16: return with_message(TransportError::make(error_set::NotAuthenticated{}, loc), status.message, loc);
    case 7: return with_message(TransportError::make(error_set::NotAuthorized{}, loc), status.message, loc);
    case 5: return TransportError::make(error_set::NotFound{}, loc);
    case 8: return TransportError::make(error_set::SlowDown{}, loc);
    case 9:
      if (status.details.size() == 48) {
        error_set::ContentAddress address;
        std::copy_n(status.details.begin(), 32, address.hash.begin());
        std::copy_n(status.details.begin() + 32, 16, address.second.begin());
        return TransportError::make(error_set::AddressNotFound{address}, loc);
      }
      return TransportError::wrap(error_set::make_message_error(display_remote_status(status)),
                                  "remote rejected the request", loc);
    case 11: return TransportError::make(error_set::Oversized{status.message}, loc);
    case 12: return TransportError::make(error_set::NotSupported{status.message}, loc);
    default: return other_error(display_remote_status(status), loc);
  }
}

}  // namespace vossel::grpc
