#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstring>
#include <thread>
#include <vector>

#include "tw2/child_state/program_on_path.hpp"
#include "tw2/child_state/shared_start.hpp"

extern char** environ;

namespace tw2::git::detail {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A detached thread waits for the child, so an abandoned or killed child never
// stays a zombie. Children are rare and short-lived, so one thread each is fine.
void reap_in_background(pid_t pid, int pidfd) {
  std::thread([pid, pidfd] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_quietly(pidfd);
  }).detach();
}

// Empty and relative PATH entries name folders of wherever the child runs, a
// repository's own among them, where anyone who can push may have put a "git"
// or a "git-lfs": only absolute entries are kept.
std::string absolute_path_entries(std::string_view path) {
  std::string out;
  for (;;) {
    const auto colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (entry.starts_with('/')) {
      if (!out.empty()) out.push_back(':');
      out.append(entry);
    }
    if (colon == std::string_view::npos) return out;
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> child_environment(const std::vector<EnvEdit>& edits) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& edit : edits) {
    const std::string prefix = edit.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (edit.value) env.push_back(prefix + *edit.value);
  }
  // Left empty, PATH would again mean the child's own folder: it goes instead.
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (!it->starts_with("PATH=")) continue;
    std::string kept = absolute_path_entries(std::string_view(*it).substr(5));
    if (kept.empty()) env.erase(it);
    else *it = "PATH=" + kept;
    break;
  }
  return env;
}

// The program found on the child's PATH, which holds absolute entries only by
// now. posix_spawnp would search the caller's PATH, relative entries included,
// after changing to the child's folder.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::vector<std::string>& env) {
  for (const auto& entry : env)
    if (entry.starts_with("PATH=")) return child_state::program_on_path(name, entry.c_str() + 5);
  return std::nullopt;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_quietly(read);
    close_quietly(write);
  }
  std::error_code open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::generic_category()};
    read = fds[0];
    write = fds[1];
    return {};
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the
// program: the signal is blocked on this thread and a pending one consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

struct Driver {
  static int& out(ChildProcess& c) { return c.stdout_fd_; }
  static int& err(ChildProcess& c) { return c.stderr_fd_; }
  static int& in(ChildProcess& c) { return c.stdin_fd_; }
  static int pidfd(ChildProcess& c) { return c.pidfd_; }
  static void close(ChildProcess& c, int& fd) { c.close_fd(fd); }
};

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !reaped_ && !try_reap()) {
    reap_in_background(pid_, std::exchange(pidfd_, -1));
    return;
  }
  close_quietly(pidfd_);
}

void ChildProcess::close_fd(int& fd) {
  close_quietly(fd);
  fd = -1;
}

void ChildProcess::record_status(int status) {
  reaped_ = true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::try_reap() {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    record_status(status);
    return true;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: nothing left to wait for
    reaped_ = true;
    exit_code_ = -1;
    return true;
  }
  return false;
}

void ChildProcess::kill_group() {
  if (pid_ <= 0 || try_reap()) return;
  // The child leads its own group (pgid == pid), and the pid cannot be reused
  // while the child is unreaped, so this reaches git and every helper it started.
  ::kill(-pid_, SIGTERM);
}

constexpr int kStdoutPipeBytes = 1024 * 1024;

std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_child(const ProcessCommand& command) {
  // An empty folder is a caller's fault, not "here": git would otherwise run
  // against whatever repository the program happens to sit in.
  if (command.current_dir.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // The system would end each text at a NUL byte: "a.txt\0x" would name a.txt.
  const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (holds_nul(command.program.native()) || holds_nul(command.current_dir.native()) ||
      std::any_of(command.args.begin(), command.args.end(), holds_nul))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Pipe in, out, err;
  if (command.stdin_mode == StdinMode::Pipe)
    if (auto ec = in.open()) return std::unexpected(ec);
  if (command.pipe_stdout) {
    if (auto ec = out.open()) return std::unexpected(ec);
    // Listings run to megabytes: a wider pipe lets git write on instead of
    // waiting for this side to be scheduled every 64 KiB. Best effort.
    (void)::fcntl(out.write, F_SETPIPE_SZ, kStdoutPipeBytes);
  }
  if (command.pipe_stderr)
    if (auto ec = err.open()) return std::unexpected(ec);

  std::vector<std::string> argv_store;
  argv_store.reserve(command.args.size() + 1);
  argv_store.push_back(command.program.native());
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(command.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = command.program.native();
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program, env_store);
    if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    program = found->native();
  }
  Pipe report;  // the child's chdir or exec error, if any; a successful exec closes it
  if (auto ec = report.open()) return std::unexpected(ec);
  const char* const dir = command.current_dir.c_str();
  const pid_t parent = ::getpid();

  // Started by hand rather than posix_spawn'd: only a child of its own can
  // ask for a signal on its parent's death. Everything the child needs is
  // made above: it only calls async-signal-safe functions.
  sigset_t own_mask;
  child_state::hold_signals(own_mask);
  const pid_t pid = ::vfork();
  const int start_error = errno;
  if (pid != 0) child_state::signals_back(own_mask);
  if (pid < 0) return std::unexpected(std::error_code(start_error, std::generic_category()));
  if (pid == 0) {
    // A session of its own is also a group of its own (pgid == pid), and it
    // has no controlling terminal: git, ssh and credential helpers then
    // cannot ask on the terminal the program was started from, where nobody
    // answers (and a read from a background group would stop git for good).
    // They fail at once instead, and the program's own askpass and
    // credential helper still answer.
    if (command.new_process_group) ::setsid();
    // A program killed outright cannot end its runs, and a git of its own
    // session is out of reach of a signal to the program's group: it would
    // go on writing the working copy, or wait on a silent remote for ever.
    // SIGTERM lets git remove its lock files and a half-made clone on the
    // way out. The death signal follows the forking thread, which is fine
    // here: that thread drives the child until it has ended.
    child_state::end_with_starter(SIGTERM, parent);
    auto onto = [](int fd, int target) {
      if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
      return ::dup2(fd, target) == target;
    };
    bool streams = true;
    if (command.stdin_mode == StdinMode::Pipe) streams = onto(in.read, 0);
    if (command.stdin_mode == StdinMode::Null) {
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      streams = null >= 0 && onto(null, 0);
    }
    if (streams && command.pipe_stdout) streams = onto(out.write, 1);
    if (streams && command.pipe_stderr) streams = onto(err.write, 2);
    int e = streams ? 0 : errno;
    if (e == 0 && ::chdir(dir) != 0) e = errno;
    if (e == 0) {
      // The program may ignore SIGPIPE; its children must get the default back.
      child_state::let_signals_in();
      // Marked, not closed, so the report pipe still carries an exec failure.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    [[maybe_unused]] auto w = ::write(report.write, &e, sizeof e);
    ::_exit(127);
  }
  close_quietly(report.take_write());
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report.read, &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(child_error, std::generic_category()));
  }

  auto child = std::make_unique<ChildProcess>();
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  child->stdin_fd_ = in.take_write();
  child->stdout_fd_ = out.take_read();
  child->stderr_fd_ = err.take_read();
  for (int fd : {child->stdin_fd_, child->stdout_fd_, child->stderr_fd_})
    if (fd >= 0) set_nonblocking(fd);
  return child;
}

namespace {

// How long a signalled child may take to handle SIGTERM before SIGKILL.
constexpr auto kSignalledChildGrace = std::chrono::seconds(3);

// A signalled git runs on until it handles the signal: it may still finish
// the call it was in (create or rename "index.lock", move a ref) after
// kill(2) has returned. What it leaves is judged and cleaned up by the
// caller, so the child's own end is waited for.
void end_child(ChildProcess& child, int pidfd) {
  child.kill_group();
  const auto forced_at = std::chrono::steady_clock::now() + kSignalledChildGrace;
  bool forced = false;
  while (!child.try_reap()) {
    if (!forced && std::chrono::steady_clock::now() >= forced_at) {
      ::kill(-child.pid(), SIGKILL);
      forced = true;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, 20);
    } else {
      timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

void ChildProcess::end_and_wait() {
  if (!reaped_) end_child(*this, pidfd_);
}

DriveOutcome drive_child(ChildProcess& child, const DriveOptions& options) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct WakeGuard {
    int fd;
    ~WakeGuard() { close_quietly(fd); }
  } wake_guard{wake};
  vcs::CancellationToken::Registration registration;
  if (options.cancel != nullptr && wake >= 0) {
    registration = options.cancel->on_cancel([wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
  }

  int& out = Driver::out(child);
  int& err = Driver::err(child);
  int& in = Driver::in(child);
  const int pidfd = Driver::pidfd(child);
  std::size_t written = 0;
  if (in >= 0 && options.stdin_data.empty()) Driver::close(child, in);
  bool exited = child.try_reap();
  bool stderr_read_failed = false;
  int stdin_errno = 0;
  std::vector<char> buffer(256 * 1024);

  // A run that fails while git may still be running ends it first: git must
  // not go on writing the repository once the caller has given up its lock.
  auto failed = [&](std::error_code ec, std::string text = {}) {
    if (!child.reaped()) end_child(child, pidfd);
    return DriveOutcome{DriveEnd::Failed, ec, std::move(text)};
  };

  while (true) {
    const bool watching = !(exited && options.drain_after_exit);
    if (watching) {
      if (options.cancel != nullptr && options.cancel->is_cancelled()) {
        end_child(child, pidfd);
        return {DriveEnd::Cancelled, {}, {}};
      }
      if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
        end_child(child, pidfd);
        return {DriveEnd::TimedOut, {}, {}};
      }
    }
    if (out < 0 && err < 0 && in < 0 && exited) return {DriveEnd::Exited, {}, {}, stderr_read_failed, stdin_errno};

    std::vector<pollfd> fds;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds.push_back(pollfd{fd, events, 0});
    };
    add(out, POLLIN);
    add(err, POLLIN);
    add(in, POLLOUT);
    if (watching) add(wake, POLLIN);
    if (!exited) add(pidfd, POLLIN);

    int timeout_ms = -1;
    if (watching && options.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    if (!exited && pidfd < 0) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);

    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed({errno, std::generic_category()});
    }
    if (!exited) exited = child.try_reap();

    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out || p.fd == err) {
        const bool is_out = p.fd == out;
        ssize_t n = ::read(p.fd, buffer.data(), buffer.size());
        if (n > 0) {
          std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
          if (is_out) {
            if (options.on_stdout) {
              if (auto ec = options.on_stdout(chunk)) return failed(ec);
            }
          } else if (options.on_stderr) {
            options.on_stderr(chunk);
          }
        } else if (n == 0) {
          Driver::close(child, is_out ? out : err);
        } else if (errno != EAGAIN && errno != EINTR) {
          if (!options.read_errors_end_pipe) return failed({errno, std::generic_category()});
          if (!is_out) stderr_read_failed = true;
          Driver::close(child, is_out ? out : err);
        }
      } else if (p.fd == in) {
        ssize_t n = write_without_sigpipe(in, options.stdin_data.data() + written, options.stdin_data.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          if (written == options.stdin_data.size()) Driver::close(child, in);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          std::error_code ec(errno, std::generic_category());
          Driver::close(child, in);
          if (options.stdin_errors_fail) return failed(ec);
          stdin_errno = ec.value();
        }
      }
    }
  }
}

}  // namespace tw2::git::detail
