#pragma once
// A table row run in a forked child, so that a crash or a hang fails the row
// and not the test binary.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

namespace tw2::testing {

// The exit code of `row()` run in a child (`thrown` when it threw), or
// "hang" once `seconds` passed, or "crash (signal N)".
template <typename Row>
std::expected<int, std::string> exit_code_in_child(Row row, int thrown, unsigned seconds = 120) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    int code = thrown;
    try {
      code = row();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFSIGNALED(status)) return WEXITSTATUS(status);
  if (WTERMSIG(status) == SIGALRM) return std::unexpected("hang");
  return std::unexpected("crash (signal " + std::to_string(WTERMSIG(status)) + ")");
}

}  // namespace tw2::testing
