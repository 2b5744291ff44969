/*
 * Sorts errno values into walk error kinds and puts paths in front of error messages. The raw
 * number is kept in the error and in its text, so values that fall under Other can still be told
 * apart.
 */
#include "vossel/io/walk_error.hpp"

#include <cerrno>
#include <cstring>

namespace vossel::io {

WalkErrorKind walk_error_kind_from_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return WalkErrorKind::NotFound;
    case ENOTDIR:
      return WalkErrorKind::NotADirectory;
    case EISDIR:
      return WalkErrorKind::IsADirectory;
    case EEXIST:
      return WalkErrorKind::AlreadyExists;
    case EACCES:
    case EPERM:
      return WalkErrorKind::PermissionDenied;
    // Where both names have the same value, as on Linux, a second label would be a duplicate case
    // and not compile.
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOSYS:
      return WalkErrorKind::Unsupported;
    case EINTR:
      return WalkErrorKind::Interrupted;
    case EINVAL:
      return WalkErrorKind::InvalidInput;
    case ENOSPC:
      return WalkErrorKind::StorageFull;
    case EDQUOT:
      return WalkErrorKind::QuotaExceeded;
    case EFBIG:
      return WalkErrorKind::FileTooLarge;
    default:
      return WalkErrorKind::Other;
  }
}

WalkError WalkError::from_errno(int errno_value) {
  return WalkError{walk_error_kind_from_errno(errno_value), errno_value,
                   std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")"};
}

WalkError WalkError::with_path(std::string_view path) const& {
  WalkError copy = *this;
  return std::move(copy).with_path(path);
}

// Only the message changes: "a" and "text" give "a: text", the 2 reserved characters being the
// separator. A second call puts another path in front.
WalkError WalkError::with_path(std::string_view path) && {
  std::string text;
  text.reserve(path.size() + 2 + message.size());
  text.append(path).append(": ").append(message);
  message = std::move(text);
  return std::move(*this);
}

}  // namespace vossel::io
