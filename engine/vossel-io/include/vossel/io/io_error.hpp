#pragma once
// The I/O layer's error: a platform error number with the platform's message,
// or an error of a fixed kind with a fixed message.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "vossel/error_set/traced_error.hpp"

namespace vossel::io {

enum class IoErrorKind {
  Os,             // `os_error` holds the errno value
  InvalidInput,   // e.g. the whole-file limit
  IsADirectory,   // "is a directory, not a file"
  UnexpectedEof,  // "file shrank while reading", "file ended before the requested read length"
  WriteZero,      // "file refused further writes", "failed to write whole buffer"
  Cancelled,      // the caller stopped waiting; the operation itself still ran
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  int os_error = 0;     // errno for kind Os, else 0
  std::string message;  // fixed-kind message; empty for kind Os

  static IoError from_errno(int errno_value) { return IoError{IoErrorKind::Os, errno_value, {}}; }
  static IoError fixed(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

  bool is_os(int errno_value) const { return kind == IoErrorKind::Os && os_error == errno_value; }
  bool is_not_found() const;

  // The platform's message followed by " (os error N)", or the fixed message.
  std::string display() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The message of the whole-file limit error for a length of `length` bytes.
std::string whole_file_limit_message(std::uint64_t length);

// Turns an I/O error into the engine's `Internal` error: the error becomes the
// shared source (an errno keeps its code for later tests) and the one frame
// carries the caller's location and `context`.
error_set::Traced<error_set::Internal> io_error_into_traced(
    const IoError& error, std::string_view context,
    std::source_location loc = std::source_location::current());

}  // namespace vossel::io
