// Feeds arbitrary bytes through a socket pair to the frame reader (version
// byte, length, serialisation byte, payload, then the reply decoder).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "vossel/service_link/service_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // stays within one socket buffer: written before reading
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::close(fds[1]);
  while (true) {
    auto read = vossel::service_link::read_service_message_frame(fds[0]);
    if (!read || !*read) break;
  }
  ::close(fds[0]);
  return 0;
}
