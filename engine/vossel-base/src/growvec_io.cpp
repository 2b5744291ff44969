/*
 * Reads into several buffers with one preadv call at a given offset, repeating it when a signal
 * interrupts; the count returned may be short.
 */
#include "vossel/base/growvec_io.hpp"

#include <cerrno>
#include <climits>

namespace vossel::base {

std::expected<std::size_t, int> preadv_segments(int fd, std::span<const iovec> segments, std::uint64_t offset) {
  // A larger offset could turn negative in the cast to off_t.
  if (segments.size() > kMaxIoSegments || offset > static_cast<std::uint64_t>(LLONG_MAX)) {
    return std::unexpected(EINVAL);
  }
  for (;;) {
    const ssize_t n = ::preadv(fd, segments.data(), static_cast<int>(segments.size()), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace vossel::base
