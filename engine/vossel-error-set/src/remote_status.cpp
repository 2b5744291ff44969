/*
 * Translates a numeric remote status into a transport error and renders such a status as text.
 * Codes with a matching error kind map to it directly; the rest keep the rendered status text
 * inside an internal error. The caller's source location is passed through, so the trace points at
 * the call and not at this mapping.
 */
#include "vossel/error_set/remote_status.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "vossel/error_set/debug_form.hpp"

namespace vossel::error_set {

namespace {

// The position is the status code, so the order is fixed.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",        "CANCELLED",          "UNKNOWN",        "INVALID_ARGUMENT",  "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",        "UNAVAILABLE",        "DATA_LOSS",
    "UNAUTHENTICATED"};

// Keeps the remote text as an extra trace frame for kinds that are built without one; an empty
// message adds no frame.
TransportError with_message(TransportError error, const std::string& message, std::source_location loc) {
  if (!message.empty()) error.push_frame(Location::with_context(message, loc));
  return error;
}

}  // namespace

std::string display_remote_status(const RemoteStatus& status) {
  // Negative codes and codes from 17 up are shown as plain numbers, such as "status: 42".
  const std::string name = status.code >= 0 && static_cast<std::size_t>(status.code) < kCodeNames.size()
                               ? std::string(kCodeNames[static_cast<std::size_t>(status.code)])
                               : std::to_string(status.code);
  return "status: " + name + ", message: " + quote_debug_text(status.message);
}

TransportError map_remote_status_error(const RemoteStatus& status, std::source_location loc) {
  switch (status.code) {
    case 2:   // UNKNOWN
    case 14:  // UNAVAILABLE
      return TransportError::make(Disconnected{}, loc);
    case 16: return with_message(TransportError::make(NotAuthenticated{}, loc), status.message, loc);
    case 7: return with_message(TransportError::make(NotAuthorized{}, loc), status.message, loc);
    case 5: return TransportError::make(NotFound{}, loc);
    case 8: return TransportError::make(SlowDown{}, loc);
    case 9:
      // Only details of exactly 48 bytes are read as an address: 32 bytes for the hash, then 16
      // for the second part. Other sizes fall through to the wrapped message below.
      if (status.details.size() == 48) {
        ContentAddress address;
        std::copy_n(status.details.begin(), 32, address.hash.begin());
        std::copy_n(status.details.begin() + 32, 16, address.second.begin());
        return TransportError::make(AddressNotFound{address}, loc);
      }
      return TransportError::wrap(make_message_error(display_remote_status(status)), "remote rejected the request", loc);
    case 11: return TransportError::make(Oversized{status.message}, loc);
    case 12: return TransportError::make(NotSupported{status.message}, loc);
    // Also reached by code 0 and by codes outside the name table.
    default: return TransportError::internal(display_remote_status(status), loc);
  }
}

}  // namespace vossel::error_set
