#include "tw2/file_metadata/worker/child_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

extern char** environ;

namespace tw2::file_metadata::worker_detail {

std::expected<SpawnedChild, int> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             Stream in, Stream out, Stream err,
                                             const std::vector<std::string>* environment, bool own_group) {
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stream::Pipe)
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? fds[i][0] : fds[i][1], i);
    else
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A descriptor some library opened without close-on-exec (a lock, a socket,
  // another child's pipe, whose reader would then never see its end) stays
  // out of the child and of what it leaves running.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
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
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, store[0].c_str(), &actions, &attr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
