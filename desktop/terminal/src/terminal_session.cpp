#include "tw2/terminal/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace tw2::terminal {

struct TerminalSession::Parts {
  std::string key;
  int master;
  int wake;
  int pid;
  std::shared_ptr<std::atomic<bool>> stopped;
};

namespace {

constexpr int kFullTerminalLookMs = 100;
constexpr std::string_view kWriteEnded = "terminal I/O error: the terminal session ended";

std::string errno_text(int e) { return std::strerror(e); }

std::unexpected<std::string> pty_error(const std::string& what) {
  return std::unexpected("failed to open pseudo-terminal: " + what);
}

winsize window_size(std::uint16_t rows, std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows < 1 ? 1 : rows;
  ws.ws_col = cols < 1 ? 1 : cols;
  return ws;
}

void run_reader(int fd, int wake, std::shared_ptr<std::atomic<bool>> stopped, TerminalChannel channel,
                std::shared_ptr<std::atomic<std::size_t>> readers) {
  struct Finished {
    std::atomic<std::size_t>& readers;
    ~Finished() { readers.fetch_sub(1); }
  } finished{*readers};
  char buf[8192];
  while (!stopped->load(std::memory_order_acquire)) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // The terminal cannot be read any more: as for a failed read, the
      // page learns that it ended.
      if (!stopped->load(std::memory_order_acquire)) channel(exited_message());
      break;
    }
    if (p[1].revents) break;  // the session was ended
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (!stopped->load(std::memory_order_acquire)) channel(exited_message());
      break;
    }
    if (!channel(output_message({buf, static_cast<std::size_t>(n)}))) break;
  }
  ::close(fd);
  ::close(wake);
}

}  // namespace

std::string output_message(std::span<const char> bytes) {
  std::string out = "{\"type\":\"output\",\"data\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]}";
}

std::string exited_message() { return "{\"type\":\"exited\"}"; }

TerminalSession::TerminalSession(Parts parts)
    : key_(std::move(parts.key)), stopped_(std::move(parts.stopped)), master_(parts.master), wake_(parts.wake),
      pid_(parts.pid) {}

TerminalSession::~TerminalSession() {
  end();
  if (master_ >= 0) ::close(master_);
  if (wake_ >= 0) ::close(wake_);
}

// The master does not block: a program that reads no input would otherwise
// hold a large paste, and with it the session lock, for ever, and ending the
// session waits for that lock.
std::expected<void, std::string> TerminalSession::write(std::span<const char> bytes) {
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    if (stopped_->load(std::memory_order_acquire)) return std::unexpected(std::string(kWriteEnded));
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Looks at the stop flag now and then while the terminal is full.
      pollfd p{master_, POLLOUT, 0};
      if (::poll(&p, 1, kFullTerminalLookMs) < 0 && errno != EINTR)
        return std::unexpected("terminal I/O error: " + errno_text(errno));
      continue;
    }
    if (n < 0) return std::unexpected("terminal I/O error: " + errno_text(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> TerminalSession::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mutex_);
  winsize ws = window_size(rows, cols);
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return pty_error(errno_text(errno));
  return {};
}

void TerminalSession::end() {
  stopped_->store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  // The reader may have finished already: no SIGPIPE for that.
  if (wake_ >= 0) ::send(wake_, "x", 1, MSG_NOSIGNAL);
  if (pid_ > 0 && !reaped_) {
    // The shell leads its own session and group: end the group with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

TerminalRegistry::~TerminalRegistry() { end_all_terminal_sessions(); }

std::expected<void, std::string> TerminalRegistry::start_terminal_session(LaunchPlan plan) {
  close_terminal_session(plan.key);

  // Everything the child needs is made before the fork: it only calls
  // async-signal-safe functions.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : plan.env_removed) env.erase(name);
  for (const auto& [name, value] : plan.env) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{plan.program};
  arg_text.insert(arg_text.end(), plan.args.begin(), plan.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = plan.working_dir.string();
  const long open_max = ::sysconf(_SC_OPEN_MAX);

  int master = -1, slave = -1;
  winsize ws = window_size(plan.rows, plan.cols);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return pty_error(errno_text(errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int report[2];  // the child's exec error, if any
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(master);
    ::close(slave);
    return pty_error(errno_text(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {master, slave, report[0], report[1]}) ::close(fd);
    return std::unexpected("failed to spawn shell '" + plan.program + "': " + errno_text(e));
  }
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    // Jobs started from the terminal may outlive the program: a descriptor
    // some library opened without close-on-exec (a socket, a locked file)
    // would stay open in each of them. Marked, not closed, so the report
    // pipe still carries an exec failure.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (long fd = 3; fd < open_max && fd < 65536; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    int e = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) e = errno;
    if (e == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      e = errno;
    }
    [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(slave);
  ::close(report[1]);
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    ::close(master);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("failed to spawn shell '" + plan.program + "': " + errno_text(child_error));
  }

  int wake[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake) != 0) {
    int e = errno;
    // Ended as a session ends: the shell leads its own group, and jobs it
    // started already would outlive a kill of the shell alone.
    TerminalSession(TerminalSession::Parts{plan.key, master, -1, pid, std::make_shared<std::atomic<bool>>(false)})
        .end();
    return pty_error(errno_text(e));
  }
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto session = std::make_shared<TerminalSession>(TerminalSession::Parts{plan.key, master, wake[1], pid, stopped});
  std::shared_ptr<TerminalSession> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = sessions_[plan.key];
    replaced = std::move(slot);  // one that a concurrent start put there
    slot = session;
  }
  if (replaced) replaced->end();

  if (!find_terminal_session(plan.key)) {
    ::close(wake[0]);
    return std::unexpected(std::string(kNoSession));
  }
  int reader = -1;
  {
    std::lock_guard lock(session->mutex_);
    reader = ::fcntl(session->master_, F_DUPFD_CLOEXEC, 0);
  }
  if (reader < 0) {
    const int e = errno;
    ::close(wake[0]);
    // Without a reader nothing would drain the shell's output: the session
    // goes rather than stay registered with a shell that blocks.
    unregister(plan.key, session);
    session->end();
    return pty_error(errno_text(e));
  }
  try {
    readers_->fetch_add(1);
    std::thread(run_reader, reader, wake[0], stopped, std::move(plan.channel), readers_).detach();
  } catch (const std::system_error& e) {
    readers_->fetch_sub(1);
    // As without a reader: nothing would drain the shell, and the error is
    // a value here like every other failure of the start.
    ::close(reader);
    ::close(wake[0]);
    unregister(plan.key, session);
    session->end();
    return std::unexpected("terminal I/O error: " + std::string(e.code().message()));
  }
  return {};
}

void TerminalRegistry::unregister(const std::string& key, const std::shared_ptr<TerminalSession>& session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it != sessions_.end() && it->second == session) sessions_.erase(it);
}

std::shared_ptr<TerminalSession> TerminalRegistry::find_terminal_session(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

std::expected<void, std::string> TerminalRegistry::write_terminal(const std::string& key, std::span<const char> bytes) {
  auto session = find_terminal_session(key);
  if (!session) return std::unexpected(std::string(kNoSession));
  return session->write(bytes);
}

std::expected<void, std::string> TerminalRegistry::resize_terminal(const std::string& key, std::uint16_t rows,
                                                          std::uint16_t cols) {
  auto session = find_terminal_session(key);
  if (!session) return std::unexpected(std::string(kNoSession));
  return session->resize(rows, cols);
}

void TerminalRegistry::close_terminal_session(const std::string& key) {
  std::shared_ptr<TerminalSession> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    taken = std::move(it->second);
    sessions_.erase(it);
  }
  taken->end();
}

void TerminalRegistry::end_all_terminal_sessions() {
  std::unordered_map<std::string, std::shared_ptr<TerminalSession>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(sessions_);
  }
  for (auto& [key, session] : taken) session->end();
}

std::size_t TerminalRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace tw2::terminal
