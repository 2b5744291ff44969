/*
 * Loops over send and read until the whole span is handled, since either call may move fewer bytes
 * than asked.
 */
#include "socket_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vossel::service_link::detail {

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    // Without this a send that takes nothing would loop forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

ReadOutcome read_full(int fd, std::span<std::uint8_t> buffer) {
  ReadOutcome out;
  while (out.filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + out.filled, buffer.size() - out.filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::error_code(errno, std::system_category());
      return out;
    }
    // End of stream sets no error; callers detect it by filled being smaller than the buffer.
    if (n == 0) return out;
    out.filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace vossel::service_link::detail
