#include "tw2/crash/crash_server.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tw2/crash/crash_upload.hpp"

namespace tw2::crash {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string new_event_id() {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += digits[rd() & 15];
  return id;
}

std::string demangle(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && out ? std::string(out.get()) : symbol;
}

json frame_of(const std::string& line) {
  std::istringstream f(line);
  std::string index, ip, symbol;
  f >> index >> ip >> symbol;
  json frame{{"instruction_addr", ip}};
  if (!symbol.empty()) frame["function"] = demangle(symbol.substr(0, symbol.rfind('+')));
  return frame;
}

// The event for a dump: its signal, the crashing thread's frames and every
// other thread's, innermost first.
json event_for_dump(const std::string& dump, const std::optional<std::string>& user) {
  json frames = json::array();
  json threads = json::array();
  std::string signal = "crash", note, crashed_tid;
  std::istringstream in(dump);
  enum { Other, Stack, Threads } section = Other;
  for (std::string line; std::getline(in, line);) {
    if (section == Threads) {
      if (line == "maps:") section = Other;
      else if (line.starts_with("  #") && !threads.empty()) threads.back()["stacktrace"]["frames"].push_back(frame_of(line.substr(2)));
      else if (!line.starts_with(' ')) {
        auto space = line.find(' ');
        std::string tid = line.substr(0, space);
        json thread{{"id", tid}, {"name", space == std::string::npos ? "" : line.substr(space + 1)},
                     {"crashed", tid == crashed_tid}, {"stacktrace", {{"frames", json::array()}}}};
        threads.push_back(std::move(thread));
      }
      continue;
    }
    if (line.starts_with("signal: ")) signal = line.substr(line.rfind(' ') + 1);
    else if (line.starts_with("thread: ")) crashed_tid = line.substr(8);
    else if (line.starts_with("note: ")) note = line.substr(6);
    else if (line == "stack:") section = Stack;
    else if (line == "threads:") section = Threads;
    else if (section == Stack && line.starts_with('#')) frames.push_back(frame_of(line));
    else section = Other;
  }
  for (auto& t : threads)
    if (t["crashed"].get<bool>()) t["stacktrace"]["frames"] = frames;
  json event{{"event_id", new_event_id()},
             {"level", "fatal"},
             {"platform", "native"},
             {"release", release_name()},
             {"environment", "stable"},
             {"exception",
              {{"values", json::array({{{"type", signal}, {"value", note}, {"stacktrace", {{"frames", frames}}}}})}}}};
  if (!threads.empty()) event["threads"] = {{"values", std::move(threads)}};
  if (user) event["user"] = {{"id", *user}};
  return event;
}

// The reason a read failed is what tells a missing dump from a refused one.
// The crash folder may be a shared one that another user made first: its
// owner can swap a dump for a link to any file of this user's, or for a file
// of their own, and whatever is read here is sent away. Only a regular file
// of this user's, reached without following a link, is a dump.
std::expected<std::string, std::error_code> read_dump(const fs::path& path) {
  const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  // Opened without waiting: a pipe put in its place would block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<ServerChild, std::string> start_crash_reporter_server(const fs::path& executable) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
  // The child reports a failed exec through this pipe; a successful exec
  // closes it. Without it a server that never ran would count as started.
  int exec_status[2];
  if (::pipe2(exec_status, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(error));
  }
  const std::string exe = executable.string();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    for (int fd : {fds[0], fds[1], exec_status[0], exec_status[1]}) ::close(fd);
    return std::unexpected(std::string("fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy.
    if (::dup2(fds[1], kServerDescriptor) >= 0) {
      // The server outlives this process: no lock, socket or other child's
      // pipe of ours stays open in it, and a signal this thread blocked or the
      // toolkit ignores is not its to keep. Marked, not closed, so the status
      // pipe still carries an exec failure.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (::close_range(kServerDescriptor + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (long fd = kServerDescriptor + 1; fd < open_max && fd < 65536; ++fd)
          ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--crash-reporter-server"), nullptr};
      ::execv(exe.c_str(), argv);
    }
    const int error = errno;
    [[maybe_unused]] auto w = ::write(exec_status[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(exec_status[1]);
  int child_error = 0;
  ssize_t got;
  do got = ::read(exec_status[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  ::close(exec_status[0]);
  if (got > 0) {
    ::close(fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("cannot run " + exe + ": " + std::strerror(child_error));
  }
  return ServerChild{pid, fds[0]};
}

std::expected<void, std::string> report_minidump(const ServerConfig& config, const fs::path& dump) {
  auto read = read_dump(dump);
  if (!read) return std::unexpected("cannot read the dump " + dump.string() + ": " + read.error().message());
  std::string bytes = std::move(*read);
  auto user = read_crash_user(config.crash_user);
  std::vector<EnvelopeItem> items;
  json event = event_for_dump(bytes, user);
  const std::string event_id = event["event_id"];
  // An exception's text can hold any bytes; a strict dump would throw and
  // cost the whole report.
  items.push_back({{{"type", "event"}}, event.dump(-1, ' ', false, json::error_handler_t::replace)});
  std::string name = dump.filename().string();
  items.push_back({{{"type", "attachment"},
                    {"filename", name.empty() ? "minidump.dmp" : name},
                    {"content_type", "application/octet-stream"},
                    {"attachment_type", "event.minidump"}},
                   std::move(bytes)});
  for (auto& a : collect_log_attachments(config.log_dir))
    items.push_back({{{"type", "attachment"}, {"filename", a.name}, {"content_type", a.content_type}},
                     std::move(a.bytes)});
  return send_envelope(config.dsn, build_envelope(event_id, items), std::chrono::seconds(5));
}

int run_crash_reporter_server(const ServerConfig& config, int descriptor) {
  std::string pending;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(descriptor, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the application has gone
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      fs::path dump = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (auto sent = report_minidump(config, dump); !sent) {
        std::fprintf(stderr, "crash reporter: %s\n", sent.error().c_str());
      } else {
        std::error_code ec;
        fs::remove(dump, ec);
      }
      // The application may have died before the receipt: the server still
      // ends through the closed connection, not of the signal.
      [[maybe_unused]] auto w = ::send(descriptor, "ok\n", 3, MSG_NOSIGNAL);
    }
  }
}

}  // namespace tw2::crash
