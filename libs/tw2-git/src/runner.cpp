#include "tw2/git/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <span>

#include "child_process.hpp"
#include "run_frame.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::git {
namespace detail {

namespace ve = vcs::vcs_errors;

vcs::VcsError io_error(std::error_code code, std::string text) { return vcs::VcsError::io(code, std::move(text)); }
vcs::VcsError cancelled_error() { return vcs::VcsError(ve::Cancelled{}); }
vcs::VcsError timeout_error() { return vcs::VcsError(ve::Timeout{}); }
// Git's standard error can hold credentials (URLs with user info, tokens);
// the failure text reaches the interface and the logs only redacted.
vcs::VcsError command_failed(std::int32_t exit_code, std::string text) {
  return vcs::VcsError(ve::CommandFailed{exit_code, logging::scrub_text(text), nullptr});
}

std::optional<std::chrono::steady_clock::time_point> deadline_of(const GitCommand& command) {
  if (!command.timeout) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(*command.timeout);
}

// A git that never takes the index lock cannot leave one behind: a lock that
// appears while it runs is another git's, the person's own commit or add in
// a terminal beside the program, and removing it would let that git fail or
// two gits write the index at once. "status" takes the lock only to refresh
// the index, which git skips when it is given no optional locks; a staged
// "diff" compares the index with a tree and refreshes nothing.
bool staged_diff(std::span<const std::string> options) {
  for (const std::string& a : options) {
    if (a == "--") return false;
    if (a == "--cached" || a == "--staged") return true;
  }
  return false;
}

bool never_takes_index_lock(const GitCommand& command) {
  static constexpr std::string_view kReaders[] = {
      "log",        "rev-list", "rev-parse",   "for-each-ref", "show-ref", "cat-file",     "ls-tree",
      "merge-base", "ls-files", "check-attr", "check-ignore", "name-rev", "symbolic-ref", "blame"};
  const auto& args = command.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-c" || a == "-C") {
      ++i;
      continue;
    }
    if (a.starts_with('-')) continue;
    if (a == "status") return command.lock_mode == GitLockMode::SerializedNoOptionalLocks;
    if (a == "diff") return staged_diff(std::span<const std::string>(args).subspan(i + 1));
    for (auto r : kReaders)
      if (a == r) return true;
    return false;
  }
  return false;
}

IndexLockSnapshot snapshot_index_lock(const GitCommand& command) {
  IndexLockSnapshot s;
  if (command.lock_mode == GitLockMode::Unserialized || never_takes_index_lock(command)) return s;
  s.armed = true;
  s.lock_path = resolve_git_dir(command.current_dir) / "index.lock";
  struct stat st {};
  if (::stat(s.lock_path.c_str(), &st) == 0) {
    s.existed = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
  }
  ::clock_gettime(CLOCK_REALTIME_COARSE, &s.started);
  return s;
}

void remove_new_index_lock(const IndexLockSnapshot& s) {
  if (!s.armed) return;
  struct stat st {};
  if (::stat(s.lock_path.c_str(), &st) != 0) return;
  if (s.existed && st.st_dev == s.dev && st.st_ino == s.ino) return;
  // FAT keeps file times in steps of two seconds, rounded down (exFAT and
  // others in finer ones): a lock git made just after the start can read as
  // older than the start, and left in place it would lock the repository.
  // Only a time before the start's step is sure to be older.
  constexpr time_t kCoarsestTimeStep = 2;
  const time_t step_of_start = s.started.tv_sec - s.started.tv_sec % kCoarsestTimeStep;
  if (st.st_mtim.tv_sec < step_of_start) return;
  ::unlink(s.lock_path.c_str());
}

}  // namespace detail

namespace {

using namespace detail;

enum class StdoutMode { Text, Bytes, File, Stream };

struct RunRequest {
  StdoutMode mode = StdoutMode::Text;
  std::optional<std::string> input;
  const std::filesystem::path* output_path = nullptr;
  std::function<std::error_code(std::string_view)>* sink = nullptr;  // Stream mode
  bool stderr_as_is = false;  // run_git_command_bytes_as_is
  bool file_opened = false;  // File mode: this run created or truncated the file
};

// Steps from the cancellation check to the judged exit code. The returned
// GitOutput carries stdout as bytes in Bytes mode (empty in File mode).
GitExpected<GitOutput> execute(const GitCommand& command, const vcs::CancellationToken& cancel, RunRequest& req) {
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  ProcessCommand process = build_git_process_command(command);
  if (req.input) process.stdin_mode = StdinMode::Pipe;
  const IndexLockSnapshot lock_snapshot = snapshot_index_lock(command);
  auto spawned = spawn_child(process);
  if (!spawned) {
    if (req.stderr_as_is) return std::unexpected(command_failed(-1, "spawn failed: " + spawned.error().message()));
    return std::unexpected(io_error(spawned.error()));
  }
  ChildProcess& child = **spawned;

  std::string out, err;
  bool wrote_zero = false;
  int file_fd = -1;
  struct FileGuard {
    int& fd;
    ~FileGuard() {
      if (fd >= 0) ::close(fd);
    }
  } file_guard{file_fd};
  if (req.mode == StdoutMode::File) {
    file_fd = ::open(req.output_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file_fd < 0) {
      const std::error_code ec(errno, std::generic_category());
      child.end_and_wait();
      return std::unexpected(io_error(ec));
    }
    req.file_opened = true;
  }

  DriveOptions options;
  if (req.input) options.stdin_data = *req.input;
  // A git that dies before reading its input breaks the pipe; its own failure
  // (exit code, standard error) says more than the broken pipe does.
  options.stdin_errors_fail = false;
  options.on_stdout = [&](std::string_view chunk) -> std::error_code {
    if (req.mode == StdoutMode::Stream) return (*req.sink)(chunk);
    if (req.mode != StdoutMode::File) {
      out.append(chunk);
      return {};
    }
    while (!chunk.empty()) {
      ssize_t n = ::write(file_fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      if (n == 0) {
        wrote_zero = true;
        return std::make_error_code(std::errc::io_error);
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  options.on_stderr = [&](std::string_view chunk) { err.append(chunk); };
  options.deadline = deadline_of(command);
  options.cancel = &cancel;
  const DriveOutcome outcome = drive_child(child, options);
  switch (outcome.end) {
    case DriveEnd::Cancelled:
      remove_new_index_lock(lock_snapshot);
      return std::unexpected(cancelled_error());
    case DriveEnd::TimedOut:
      remove_new_index_lock(lock_snapshot);
      return std::unexpected(timeout_error());
    case DriveEnd::Failed:
      if (wrote_zero)
        return std::unexpected(io_error(outcome.error, "write zero byte into writer"));
      return std::unexpected(io_error(outcome.error, outcome.error_text));
    case DriveEnd::Exited:
      break;
  }
  if (file_fd >= 0) {
    int fd = std::exchange(file_fd, -1);
    if (::close(fd) != 0) return std::unexpected(io_error({errno, std::generic_category()}));
  }
  // git names paths in its messages as raw bytes: such a message must not
  // turn a finished run into an error, nor hide a failure's classification.
  err = utf8_lossy(err);
  if (req.mode == StdoutMode::Text && !is_valid_utf8(out))
    return std::unexpected(io_error(std::make_error_code(std::errc::illegal_byte_sequence), kInvalidUtf8));

  const std::int32_t code = child.exit_code();
  // A git ended by a signal leaves its lock for nobody to remove, as a cancelled one does.
  if (code == -1) remove_new_index_lock(lock_snapshot);
  bool accepted = code == 0;
  for (auto c : command.accepted_exit_codes) accepted = accepted || c == code;
  if (accepted) {
    // Input git never read makes no answer, whatever the exit code.
    if (outcome.stdin_errno != 0)
      return std::unexpected(io_error({outcome.stdin_errno, std::generic_category()}));
    return GitOutput{std::move(out), std::move(err), code};
  }

  std::string text;
  switch (req.mode) {
    case StdoutMode::Text:
      text = choose_failure_text(out, err);
      break;
    case StdoutMode::Bytes:
      if (req.stderr_as_is) text = std::move(err);
      else text = trim(err).empty() ? utf8_lossy(out) : std::move(err);
      break;
    case StdoutMode::File:
    case StdoutMode::Stream:
      text = std::move(err);
      break;
  }
  return std::unexpected(command_failed(code, std::move(text)));
}

GitExpected<GitOutput> run_text(GitCommand command, const vcs::CancellationToken& cancel,
                                std::optional<std::string> input) {
  RunRequest req;
  req.input = std::move(input);
  return with_run_frame<GitOutput>(
      command, [&] { return execute(command, cancel, req); },
      [](const GitRunLog& log, const GitOutput& o) { log_git_command_end(log, o); });
}

GitExpected<GitRawOutput> run_raw(GitCommand command, const vcs::CancellationToken& cancel, RunRequest& req) {
  auto result = with_run_frame<GitOutput>(
      command, [&] { return execute(command, cancel, req); },
      [](const GitRunLog& log, const GitOutput& o) { log_git_command_end_b(log, o.stderr_text); });
  if (!result) return std::unexpected(std::move(result.error()));
  return GitRawOutput{std::move(result->stdout_text), std::move(result->stderr_text), result->exit_code};
}

}  // namespace

std::string choose_failure_text(const std::string& stdout_text, const std::string& stderr_text) {
  if (!trim(stderr_text).empty()) return stderr_text;
  if (!trim(stdout_text).empty()) return stdout_text;
  return stderr_text;
}

GitExpected<GitOutput> run_git_command(GitCommand command, const vcs::CancellationToken& cancel) {
  return run_text(std::move(command), cancel, std::nullopt);
}

GitExpected<GitOutput> run_git_command_with_stdin(GitCommand command, const vcs::CancellationToken& cancel,
                                                  std::string input) {
  return run_text(std::move(command), cancel, std::move(input));
}

GitExpected<GitRawOutput> run_git_command_bytes(GitCommand command, const vcs::CancellationToken& cancel) {
  RunRequest req;
  req.mode = StdoutMode::Bytes;
  return run_raw(std::move(command), cancel, req);
}

GitExpected<GitRawOutput> run_git_command_bytes_as_is(GitCommand command, const vcs::CancellationToken& cancel) {
  RunRequest req;
  req.mode = StdoutMode::Bytes;
  req.stderr_as_is = true;
  return run_raw(std::move(command), cancel, req);
}

GitExpected<GitRawOutput> run_git_command_with_stdin_bytes(GitCommand command, const vcs::CancellationToken& cancel,
                                                           std::string input) {
  RunRequest req;
  req.mode = StdoutMode::Bytes;
  req.input = std::move(input);
  return run_raw(std::move(command), cancel, req);
}

GitExpected<GitRawOutput> run_git_command_to_file(GitCommand command, const vcs::CancellationToken& cancel,
                                                  const std::filesystem::path& output_path) {
  RunRequest req;
  req.mode = StdoutMode::File;
  req.output_path = &output_path;
  auto result = run_raw(std::move(command), cancel, req);
  // Only a file this run wrote is removed: what stood at a path it could not
  // open (a read-only file, a link) was never touched.
  if (!result && req.file_opened) ::unlink(output_path.c_str());
  return result;
}

GitExpected<GitRawOutput> run_git_command_streaming(GitCommand command, const vcs::CancellationToken& cancel,
                                                    std::function<std::error_code(std::string_view)> on_stdout) {
  RunRequest req;
  req.mode = StdoutMode::Stream;
  req.sink = &on_stdout;
  return run_raw(std::move(command), cancel, req);
}

vcs::VcsError attach_git_error_class(vcs::VcsError error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (failed == nullptr || failed->classification) return error;
  auto kind = std::make_shared<const GitErrorKind>(classify_git_stderr(failed->stderr_text));
  return identity_unknown_in_words(
      vcs::VcsError(vcs::vcs_errors::CommandFailed{failed->exit_code, failed->stderr_text, std::move(kind)}));
}

}  // namespace tw2::git
