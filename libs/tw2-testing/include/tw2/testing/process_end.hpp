#pragma once
// Waiting for a process that need not be this one's child to end, as a test
// of what a killed program leaves running does.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tw2::testing {

// Whether `pid` ends within `limit`, waited on through a process descriptor,
// so the wait ends the moment the process does. A process already gone
// counts as ended; one re-parented to this process (a subreaper) is reaped.
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (ready < 0 && errno == EINTR);
  ::close(fd);
  if (ready > 0) ::waitpid(pid, nullptr, WNOHANG);
  return ready > 0;
}

}  // namespace tw2::testing
