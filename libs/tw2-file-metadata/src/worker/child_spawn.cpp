#include "tw2/file_metadata/worker/child_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

#include "tw2/child_state/shared_start.hpp"

extern char** environ;

namespace tw2::file_metadata::worker_detail {

std::expected<SpawnedChild, int> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             Stream in, Stream out, Stream err,
                                             const std::vector<std::string>* environment, bool own_group,
                                             Lifetime lifetime) {
  // The system ends each text at a NUL byte: "/usr/bin/ffmpeg\0x" would start
  // /usr/bin/ffmpeg, and "a.mov\0x" would hand the child a.mov.
  const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (holds_nul(program.native()) || std::any_of(args.begin(), args.end(), holds_nul) ||
      (environment && std::any_of(environment->begin(), environment->end(), holds_nul)))
    return std::unexpected(EINVAL);
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stream modes[3] = {in, out, err};
  auto close_all = [&] {
    for (auto& p : fds)
      for (int& fd : p)
        if (fd >= 0) ::close(fd), fd = -1;
  };
  for (int i = 0; i < 3; ++i)
    if (modes[i] == Stream::Pipe && ::pipe2(fds[i], O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return std::unexpected(e);
    }
  std::vector<std::string> store;
  store.push_back(program.string());
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (environment) {
    env_store = *environment;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  int report[2];  // the child's start error, if any; a successful exec closes it
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(e);
  }
  const pid_t parent = ::getpid();
  // Started by hand rather than posix_spawn'd: only a child of its own can
  // ask for a signal on its parent's death. Everything the child needs is
  // made above: it only calls async-signal-safe functions.
  sigset_t own_mask;
  child_state::hold_signals(own_mask);
  const pid_t pid = ::vfork();
  const int start_error = errno;
  if (pid != 0) child_state::signals_back(own_mask);
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    // A converter of a program killed outright would otherwise run on to
    // the end of a long input, for nobody: ffmpeg, for one, ignores the
    // broken pipe of its progress.
    if (lifetime == Lifetime::Caller) child_state::end_with_starter(SIGKILL, parent);
    int e = 0;
    for (int i = 0; i < 3 && e == 0; ++i) {
      const int fd = modes[i] == Stream::Pipe ? fds[i][i == 0 ? 0 : 1]
                                              : ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0 || (fd == i ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, i)) < 0) e = errno;
    }
    if (e == 0) {
      child_state::let_signals_in();
      // A descriptor some library opened without close-on-exec (a lock, a
      // socket, another child's pipe, whose reader would then never see its
      // end) stays out of the child and of what it leaves running. Marked,
      // not closed, so the report pipe still carries an exec failure.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(store[0].c_str(), argv.data(), environment ? envp.data() : environ);
      e = errno;
    }
    [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  int rc = pid < 0 ? start_error : 0;
  ::close(report[1]);
  if (pid > 0) {
    int child_error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_error)) {
      rc = child_error;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  SpawnedChild child;
  if (rc == 0) {
    child.pid = pid;
    child.in = std::exchange(fds[0][1], -1);
    child.out = std::exchange(fds[1][0], -1);
    child.err = std::exchange(fds[2][0], -1);
  }
  close_all();
  if (rc != 0) return std::unexpected(rc);
  return child;
}

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace tw2::file_metadata::worker_detail
