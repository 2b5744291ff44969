/*
 * Runs a git command and reports its progress while it works. The child's two pipes feed one line
 * splitter each; every line goes to the caller's handler or the parser, and is also kept. Once the
 * child has exited, the splitters are flushed and the kept lines become the output or the failure
 * text.
 */
#include "tw2/git/progress_runner.hpp"

#include "child_process.hpp"
#include "run_frame.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

using namespace detail;

// Puts '\n' between lines and none at the end. Since the splitters drop blank lines and also cut
// at '\r', the joined text is not byte for byte what git wrote.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

GitExpected<GitOutput> execute(const GitCommand& command, const vcs::CancellationToken& cancel,
                               const ProgressSender& progress, const ProgressLineHandler& handler) {
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  const ProcessCommand process = build_git_process_command(command);
  // Must come before the spawn: taken later, the snapshot could already include a lock made by
  // this child.
  const IndexLockSnapshot lock_snapshot = snapshot_index_lock(command);
  auto spawned = spawn_child(process);
  if (!spawned) return std::unexpected(io_error(spawned.error()));
  ChildProcess& child = **spawned;

  std::vector<std::string> out_lines, err_lines;
  // Lines are handled on this thread as they arrive; offers never wait, so a
  // slow receiver cannot hold git back.
  auto handle = [&](std::string_view line) {
    // A handler replaces the built-in parsing entirely and must send its own updates through the
    // sender it is given.
    if (handler) {
      handler(line, progress);
      return;
    }
    for (auto& update : parse_progress_line(line)) try_send_progress(progress, std::move(update));
  };
  PipeLineSplitter out_split([&](std::string_view line, bool) {
    handle(line);
    out_lines.emplace_back(line);
  });
  PipeLineSplitter err_split([&](std::string_view line, bool) {
    handle(line);
    err_lines.emplace_back(line);
  });

  DriveOptions options;
  // Reports success for every chunk, so handling a line never ends the run through this callback.
  options.on_stdout = [&](std::string_view chunk) -> std::error_code {
    out_split.feed(chunk);
    return {};
  };
  options.on_stderr = [&](std::string_view chunk) { err_split.feed(chunk); };
  options.deadline = deadline_of(command);
  options.cancel = &cancel;
  options.drain_after_exit = true;
  // The other pipe's lines are still wanted after one pipe fails.
  options.read_errors_end_pipe = true;
  const DriveOutcome outcome = drive_child(child, options);
  switch (outcome.end) {
    case DriveEnd::Cancelled:
      remove_new_index_lock(lock_snapshot);
      return std::unexpected(cancelled_error());
    case DriveEnd::TimedOut:
      remove_new_index_lock(lock_snapshot);
      return std::unexpected(timeout_error());
    case DriveEnd::Failed:  // waiting on the pipes or the exit failed
      return std::unexpected(io_error(outcome.error, outcome.error_text));
    case DriveEnd::Exited:
      break;
  }
  // Flushed only after a normal end and before joining; otherwise a last line without a line break
  // would be missing from the output and never reach the handler.
  err_split.finish();
  out_split.finish();
  std::string out = join_lines(out_lines);
  std::string err = join_lines(err_lines);
  const std::int32_t code = child.exit_code();
  // A git ended by a signal leaves its lock for nobody to remove, as a cancelled one does.
  if (code == -1) remove_new_index_lock(lock_snapshot);
  // Only exit code 0 is a success here; any other code becomes an error whose text is chosen from
  // both streams.
  if (code == 0) return GitOutput{std::move(out), std::move(err), 0};
  return std::unexpected(command_failed(code, choose_failure_text(out, err)));
}

}  // namespace

GitExpected<GitOutput> run_git_with_progress(GitCommand command, const vcs::CancellationToken& cancel,
                                             const ProgressSender& progress, const ProgressLineHandler& handler) {
  return with_run_frame<GitOutput>(
      command, [&] { return execute(command, cancel, progress, handler); },
      [](const GitRunLog& log, const GitOutput& o) { log_git_command_end(log, o); });
}

}  // namespace tw2::git
