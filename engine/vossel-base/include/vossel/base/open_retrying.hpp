#pragma once
// open(2) for the engine's own files: retried while a signal interrupts it,
// and always with O_CLOEXEC, so no descriptor of a store leaks into a child
// process. Returns the descriptor, or -1 with errno set.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace vossel::base {

inline int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace vossel::base
