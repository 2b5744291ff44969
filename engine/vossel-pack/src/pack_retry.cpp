/*
 * Sorts packfile I/O failures into passing and final ones, and supplies the retry limits.
 */
#include "vossel/pack/pack_retry.hpp"

#include <cerrno>

namespace vossel::pack {

bool is_retryable_io_error(const io::IoError& error) {
  // A cancelled read has another kind, so it is never retried.
  if (error.kind != io::IoErrorKind::Os) return false;
  const int code = error.os_error;
  return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT || code == EINTR;
}

// Returned by value, so each operation counts its own attempts from 0.
base::RetryState packfile_retry_state() {
  return base::RetryState{.current_delay_ms = 10, .max_delay_ms = 10'000, .attempt = 0, .max_attempts = 100,
                          .jitter = 0.5f};
}

}  // namespace vossel::pack
