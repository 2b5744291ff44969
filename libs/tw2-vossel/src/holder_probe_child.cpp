#include "holder_probe_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "tw2/child_state/clean_child.hpp"
#include "tw2/child_state/program_on_path.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/file_lock.hpp"

extern char** environ;

namespace tw2::vossel::holder_probe {

void ProbeFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ProbeChild::reap() {
  if (pid_ <= 0) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool ProbeChild::try_reap() {
  if (pid_ <= 0) return true;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, nullptr, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return false;
  pid_ = -1;  // ended, or no longer our child: nothing left to reap
  return true;
}

void ProbeChild::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the child leads its own group: anything it started goes too
  ::kill(pid_, SIGKILL);
  reap();
}

void report_probe_not_run(int error) {
  logging::log(logging::Level::Debug, kFileLockLogTarget, "lsof could not be run",
               {{"error", std::string(std::strerror(error))}});
}

std::optional<SpawnedProbe> spawn_holder_probe(const std::filesystem::path& program,
                                               const std::vector<std::string>& paths) {
  const std::size_t count = std::min(paths.size(), kHolderProbePathLimit);
  // The system would end each argument at a NUL byte: "a\0b" would ask
  // about "a" and name another file's holders.
  const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (holds_nul(program.native()) ||
      std::any_of(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(count), holds_nul)) {
    report_probe_not_run(EINVAL);
    return std::nullopt;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    report_probe_not_run(errno);
    return std::nullopt;
  }
  ProbeFd read_end(pipe_fds[0]);
  ProbeFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A probe that outlives its kill must not hold a lock or socket of ours,
  // nor keep another child's pipe from ending; and a blocked SIGTERM or an
  // ignored SIGPIPE of the calling thread is not the tool's to inherit.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  tw2::child_state::set_clean_child(actions, attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> args = {program.string(), "-w", "-F", "pcn", "--"};
  args.insert(args.end(), paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(count));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::filesystem::path resolved = program;
  if (!program.has_parent_path())
    resolved = child_state::program_on_path(program.native()).value_or(std::filesystem::path());
  pid_t pid = -1;
  const int spawned = resolved.empty() ? ENOENT
                                       : ::posix_spawn(&pid, resolved.c_str(), &actions, &attributes, argv.data(),
                                                       environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    report_probe_not_run(spawned);
    return std::nullopt;
  }
  SpawnedProbe probe{std::make_unique<ProbeChild>(pid), ProbeFd(read_end.release())};
  write_end.reset();  // the child holds the only write end: end of file means it is done
  return probe;
}

}  // namespace tw2::vossel::holder_probe
