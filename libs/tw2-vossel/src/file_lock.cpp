#include "tw2/vossel/file_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tw2/logging/event.hpp"

extern char** environ;

namespace tw2::vossel {

namespace {

namespace lg = tw2::logging;

// Owns one descriptor; closes it once.
class ProbeFd {
 public:
  explicit ProbeFd(int fd = -1) : fd_(fd) {}
  ProbeFd(const ProbeFd&) = delete;
  ProbeFd& operator=(const ProbeFd&) = delete;
  ~ProbeFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns the spawned child: destroying it kills the child's process group when
// it has not been reaped yet, then reaps it, so no exit path leaves a running
// probe or a zombie.
class ProbeChild {
 public:
  explicit ProbeChild(pid_t pid) : pid_(pid) {}
  ProbeChild(const ProbeChild&) = delete;
  ProbeChild& operator=(const ProbeChild&) = delete;
  ~ProbeChild() { kill_and_reap(); }

  void reap() {
    if (pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // the child leads its own group: anything it started goes too
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  pid_t pid_;
};

void warn_probe_not_run(int error) {
  lg::log(lg::Level::Warn, kFileLockLogTarget, "lsof could not be run",
          {{"error", std::string(std::strerror(error))}});
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<FileHolder> parse_lsof_holders(std::string_view output) {
  std::vector<FileHolder> holders;
  bool in_process = false;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const char field = line.front();
    const std::string_view value = line.substr(1);
    if (field == 'p') {
      const auto pid = parse_pid_text(value);
      in_process = pid.has_value();
      if (pid) holders.push_back(FileHolder{std::string(), *pid});
    } else if (field == 'c' && in_process) {
      holders.back().name = std::string(value);
    }
  }
  return holders;
}

HolderProbeRun run_holder_probe_program(const std::filesystem::path& program, const std::vector<std::string>& paths,
                                        std::chrono::steady_clock::time_point deadline) {
  HolderProbeRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    warn_probe_not_run(errno);
    return run;
  }
  ProbeFd read_end(pipe_fds[0]);
  ProbeFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> args = {program.string(), "-w", "-Fpcn", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args.front().c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    warn_probe_not_run(spawned);
    return run;
  }
  ProbeChild child(pid);
  write_end.reset();  // the child holds the only write end: end of file means it is done

  std::string output;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      return run;  // `child` kills and reaps
    }
    pollfd wait_for{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&wait_for, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      warn_probe_not_run(errno);
      return run;
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      warn_probe_not_run(errno);
      return run;
    }
    if (got == 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  child.reap();
  run.ran = true;
  run.holders = parse_lsof_holders(output);
  return run;
}

HolderProbeRun run_lsof_holder_probe(const std::vector<std::string>& paths,
                                     std::chrono::steady_clock::time_point deadline) {
  return run_holder_probe_program("lsof", paths, deadline);
}

std::vector<FileHolder> probe_lock_holders_with(const std::filesystem::path& program,
                                                const std::vector<std::filesystem::path>& paths,
                                                std::chrono::steady_clock::duration limit) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(path.string());
  HolderProbeRun run = run_holder_probe_program(program, texts, std::chrono::steady_clock::now() + limit);
  if (run.timed_out) {
    lg::log(lg::Level::Debug, kFileLockLogTarget, "holder probe timed out",
            {{"count", static_cast<std::uint64_t>(paths.size())}});
    return {};
  }
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<FileHolder> others;
  for (auto& holder : run.holders) {
    if (holder.pid != own) others.push_back(std::move(holder));
  }
  return others;
}

std::vector<FileHolder> probe_lock_holders(const std::vector<std::filesystem::path>& paths) {
  return probe_lock_holders_with("lsof", paths, kHolderProbeTimeLimit);
}

}  // namespace tw2::vossel
