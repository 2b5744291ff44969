/*
 * Carries the cause of a failed clone step inside a general provider error and gets it back out
 * later. classify_clone_error reduces the walk error to a coarser kind, joins the context to its
 * message and stores both as the source of an internal error. clone_step_error reads that source
 * again, so callers can branch on the kind instead of the text.
 */
#include "vossel/io/instance_clone_error.hpp"

#include <system_error>

namespace vossel::io {

namespace {
std::string_view kind_text(CloneStepErrorKind kind) {
  switch (kind) {
    case CloneStepErrorKind::NotFound:
      return "NotFound";
    case CloneStepErrorKind::AlreadyExists:
      return "AlreadyExists";
    case CloneStepErrorKind::OutOfSpace:
      return "OutOfSpace";
    case CloneStepErrorKind::Unsupported:
      return "Unsupported";
    case CloneStepErrorKind::Io:
      return "Io";
  }
  // Reached only by a value outside the enumerators; it then reads as Io.
  return "Io";
}
}  // namespace

// An os_error of 0 means no system error is known, and the source stays null.
CloneStepError::CloneStepError(CloneStepErrorKind kind, std::string message, int os_error)
    : kind_(kind),
      message_(std::move(message)),
      os_error_(os_error),
      os_source_(os_error != 0 ? error_set::make_errno_error(os_error) : nullptr) {}

error_set::DebugValue CloneStepError::debug_value() const {
  return error_set::DebugValue::record("CloneStepError")
      .field("kind", error_set::DebugValue::atom(std::string(kind_text(kind_))))
      .field("message", error_set::DebugValue::quoted(message_));
}

CloneStepErrorKind clone_step_error_kind(WalkErrorKind kind) {
  switch (kind) {
    case WalkErrorKind::NotFound:
      return CloneStepErrorKind::NotFound;
    case WalkErrorKind::AlreadyExists:
      return CloneStepErrorKind::AlreadyExists;
    // A quota or a file size limit counts as lack of space too: QuotaExceeded becomes OutOfSpace.
    case WalkErrorKind::StorageFull:
    case WalkErrorKind::QuotaExceeded:
    case WalkErrorKind::FileTooLarge:
      return CloneStepErrorKind::OutOfSpace;
    case WalkErrorKind::Unsupported:
      return CloneStepErrorKind::Unsupported;
    default:
      return CloneStepErrorKind::Io;
  }
}

error_set::FilesystemProviderError classify_clone_error(const WalkError& error, std::string_view context,
                                                        std::source_location loc) {
  std::string message;
  // The 2 is for ": ", so "copy" and "denied" need 4 + 2 + 6 = 12 bytes.
  message.reserve(context.size() + 2 + error.message.size());
  message.append(context).append(": ").append(error.message);
  auto step = std::make_shared<const CloneStepError>(clone_step_error_kind(error.kind), std::move(message),
                                                     error.os_error);
  return error_set::FilesystemProviderError::internal(std::move(step), loc);
}

// Null when the error has another source or none. The pointer is borrowed from the error and must
// not outlive its source.
const CloneStepError* clone_step_error(const error_set::FilesystemProviderError& error) {
  return dynamic_cast<const CloneStepError*>(error.source());
}

}  // namespace vossel::io
