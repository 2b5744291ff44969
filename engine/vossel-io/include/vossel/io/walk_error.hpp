#pragma once
// The error of directory walks and clone walks: a kind that callers branch on
// (vanished entries, unsupported cloning, stopped walks), the platform error
// number when there is one, and the display text. Errors that concern a path
// carry it as a "{path}: {message}" prefix; prefixing keeps the kind.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vossel::io {

enum class WalkErrorKind : std::uint8_t {
  NotFound,
  NotADirectory,
  IsADirectory,
  AlreadyExists,
  PermissionDenied,
  Unsupported,
  Interrupted,
  InvalidInput,
  StorageFull,
  QuotaExceeded,
  FileTooLarge,
  Other,
};

struct WalkError {
  WalkErrorKind kind = WalkErrorKind::Other;
  int os_error = 0;     // errno when the error came from the system, else 0
  std::string message;  // the whole display text, path prefixes included

  // The system's message followed by " (os error N)"; the kind follows the number.
  static WalkError from_errno(int errno_value);
  static WalkError fixed(WalkErrorKind kind, std::string message) { return WalkError{kind, 0, std::move(message)}; }

  // "{path}: {message}"; kind and number are kept.
  WalkError with_path(std::string_view path) const&;
  WalkError with_path(std::string_view path) &&;

  // Not found or not a directory: the entry vanished or changed type.
  bool is_vanished() const { return kind == WalkErrorKind::NotFound || kind == WalkErrorKind::NotADirectory; }

  const std::string& display() const { return message; }
};

template <class T>
using WalkResult = std::expected<T, WalkError>;

WalkErrorKind walk_error_kind_from_errno(int errno_value);

// The fixed messages of the walks.
inline constexpr std::string_view kWalkStoppedMessage = "the walk was stopped";
inline constexpr std::string_view kWalkThreadPanickedMessage = "a walk thread panicked";
inline constexpr std::string_view kScopedThreadPanickedMessage = "a scoped thread panicked";
inline constexpr std::string_view kNoLongerDirectoryMessage = "no longer a directory";
inline constexpr std::string_view kNoLongerFileMessage = "no longer a file";
inline constexpr std::string_view kDirectoryNowMessage = "a directory now";
inline constexpr std::string_view kNamesNoEntryMessage = "names no entry";
inline constexpr std::string_view kNulInNameMessage = "data provided contains a nul byte";
inline constexpr std::string_view kNulInPathMessage = "file name contained an unexpected NUL byte";

}  // namespace vossel::io
