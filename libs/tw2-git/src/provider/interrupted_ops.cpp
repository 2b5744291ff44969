/*
 * Runs the git commands that end a half-finished merge, rebase, cherry-pick or revert. The aborts
 * and reset_stale differ just in their arguments and log words: run_abort runs git, classifies the
 * failure, logs the outcome and hands it back. Quitting a revert takes its own shorter path
 * without logging. abort_failure_summary turns a resulting error into a flag and a message for the
 * user.
 */
#include "tw2/git/interrupted_ops.hpp"

#include <initializer_list>
#include <string_view>

#include "tw2/git/failure_helpers.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

using logging::Level;

GitExpected<void> run_abort(const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view name,
                            std::string_view blocked_text, std::initializer_list<std::string_view> args) {
  const std::string op(name);
  logging::log(Level::Info, "app", op + ": start", {{"repo", dir.string()}});
  GitCommand command = new_git_command(handles, dir);
  command.add_args(args);
  // The token is a fresh one that no caller holds, so an abort cannot be cancelled halfway
  // through.
  auto outcome = classify_abort_failure(run_git_command(std::move(command), vcs::CancellationToken()));
  if (outcome) {
    logging::log(Level::Info, "app", op + ": ok");
    return outcome;
  }
  // A blocked abort logs git's stderr, other failures the displayed error; the caller gets the
  // same error either way.
  if (const auto* blocked = outcome.error().get_if<vcs::vcs_errors::AbortBlocked>()) {
    logging::log(Level::Warn, "app", op + ": " + std::string(blocked_text), {{"stderr", blocked->stderr_text}});
  } else {
    logging::log(Level::Warn, "app", op + ": error", {{"error", outcome.error().display()}});
  }
  return outcome;
}

}  // namespace

GitExpected<void> abort_merge(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  return run_abort(handles, dir, "abort_merge", "blocked", {"merge", "--abort"});
}
GitExpected<void> abort_rebase(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  return run_abort(handles, dir, "abort_rebase", "blocked", {"rebase", "--abort"});
}
GitExpected<void> abort_cherry_pick(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  return run_abort(handles, dir, "abort_cherry_pick", "blocked", {"cherry-pick", "--abort"});
}
GitExpected<void> abort_revert(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  return run_abort(handles, dir, "abort_revert", "blocked", {"revert", "--abort"});
}
GitExpected<void> reset_stale(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  // Unlike the --abort commands, reset --merge needs no operation in progress, so it also works
  // when no marker is left.
  return run_abort(handles, dir, "reset_stale", "abort blocked", {"reset", "--merge"});
}

// --quit forgets the sequencer's state but leaves the index and working files alone, where --abort
// would go back to the state before the revert.
GitExpected<void> quit_revert_sequencer(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  GitCommand command = new_git_command(handles, dir);
  command.add_args({"revert", "--quit"});
  auto out = run_git_command(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

AbortFailureSummary abort_failure_summary(vcs::VcsError error) {
  return {error.is<vcs::vcs_errors::AbortBlocked>(), error.user_message()};
}

}  // namespace tw2::git
