#include "tw2/git/working_copy_status.hpp"

#include <future>

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
GitExpected<std::string> commit_subject(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                        std::string_view revision) {
  if (revision.starts_with('-')) return std::unexpected(vcs::VcsError::internal("invalid revision"));
  GitCommand c = new_git_command(handles, work_dir);
  // A revision read from a marker file is never taken as an option.
  c.args = {"log", "-1", "--format=%s", "--end-of-options", std::string(revision), "--"};
  c.lock_mode = GitLockMode::Unserialized;
  // A commit without an encoding header keeps its message's bytes: a subject
  // that is no UTF-8 still describes the operation, replaced where it is none.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return utf8_lossy(trim(out->stdout_bytes));
}

std::optional<std::string> branch_pointing_at(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                              std::string_view revision, const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, work_dir);
  // `--points-at` takes the next argument as its value, so a revision that
  // begins with "-" is never read as an option. A user's color.branch or
  // column.branch would wrap the names in escape codes or put several on one
  // line.
  c.args = {"branch", "-a", "--no-color", "--no-column", "--points-at", std::string(revision)};
  c.lock_mode = GitLockMode::Unserialized;
  // Bytes: one branch whose name is no UTF-8 must not hide every other name.
  auto out = run_git_command_bytes(std::move(c), cancel);
  if (!out) return std::nullopt;
  for (auto raw : split(out->stdout_bytes, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || contains(line, "no branch")) continue;
    if (auto arrow = line.rfind("->"); arrow != std::string_view::npos) line = trim(line.substr(arrow + 2));
    if (line.starts_with("remotes/")) line.remove_prefix(8);
    // "+ " marks a branch checked out in another worktree: a marker, like "* ".
    if (line.starts_with("* ") || line.starts_with("+ ")) line.remove_prefix(2);
    // A detached HEAD is listed as "(HEAD detached at <id>)": a description, not a branch.
    if (line.empty() || line.starts_with("(HEAD detached ")) continue;
    return utf8_lossy(line);
  }
  return std::nullopt;
}

std::string branch_name_for_rev(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                std::string_view revision, const vcs::CancellationToken& cancel) {
  if (auto name = branch_pointing_at(handles, work_dir, revision, cancel)) return *name;
  return first_chars(revision, 7);
}

std::optional<ConflictSideRevs> in_progress_side_revs(const InProgressOp& op) {
  namespace ops = in_progress_ops;
  if (std::holds_alternative<ops::Merge>(op)) return ConflictSideRevs{"HEAD", "MERGE_HEAD"};
  if (std::holds_alternative<ops::Rebase>(op)) return ConflictSideRevs{"REBASE_HEAD", "HEAD"};
  if (std::holds_alternative<ops::CherryPick>(op)) return ConflictSideRevs{"HEAD", "CHERRY_PICK_HEAD"};
  if (std::holds_alternative<ops::Revert>(op)) return ConflictSideRevs{"HEAD", "REVERT_HEAD~1"};
  return std::nullopt;
}

GitExpected<WorkingCopyStatus> get_working_copy_status(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const vcs::CancellationToken& cancel) {
  // The git folder does not depend on the status: when the files do not
  // tell it, git is asked beside the status.
  const std::optional<std::filesystem::path> direct_git_dir = git_dir_from_files(work_dir);
  std::future<GitExpected<GitRawOutput>> dir_run;
  if (!direct_git_dir) {
    GitCommand dir_cmd = new_git_command(handles, work_dir);
    dir_cmd.args = {"rev-parse", "--git-dir"};
    dir_cmd.lock_mode = GitLockMode::Unserialized;
    // As bytes: below the top of the work tree git answers with the absolute
    // path, whose folder names need not be UTF-8.
    dir_run = std::async(std::launch::async, [&, dir_cmd = std::move(dir_cmd)]() mutable {
      return run_git_command_bytes(std::move(dir_cmd), cancel);
    });
  }

  GitCommand status_cmd = new_git_command(handles, work_dir);
  status_cmd.args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--ignore-submodules=none", "--branch"};
  status_cmd.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  // As bytes: a file name that is not UTF-8 (Linux allows any bytes) is one
  // entry, kept as git names it, not a failure of the whole status; the same
  // holds for such a name in a warning ("could not open directory").
  auto status_out = run_git_command_bytes(std::move(status_cmd), cancel);
  std::optional<GitExpected<GitRawOutput>> dir_out;
  if (dir_run.valid()) dir_out = dir_run.get();
  if (!status_out) return std::unexpected(attach_git_error_class(std::move(status_out.error())));
  WorkingCopyStatus status = parse_porcelain_v2_status(status_out->stdout_bytes);
  std::filesystem::path git_dir;
  if (direct_git_dir) {
    git_dir = *direct_git_dir;
  } else {
    if (!*dir_out) return std::unexpected(attach_git_error_class(std::move(dir_out->error())));
    const std::string_view reported = trim((*dir_out)->stdout_bytes);
    git_dir = reported.empty()            ? work_dir
              : reported.front() == '/' ? std::filesystem::path(std::string(reported))
                                         : work_dir / std::string(reported);
  }

  // Subjects only describe the operation: a failed lookup leaves them empty.
  auto subject = [&](std::string_view rev) { return commit_subject(handles, work_dir, rev).value_or(""); };
  InProgressOp op = detect_in_progress_operation(git_dir, status.entries);
  if (auto* merge = std::get_if<in_progress_ops::Merge>(&op)) {
    if (is_hex_object_id(merge->source_branch)) {
      // Without a branch name the detected (8-character) id stays.
      if (auto branch = branch_pointing_at(handles, work_dir, "MERGE_HEAD", vcs::CancellationToken()))
        merge->source_branch = *branch;
    }
  } else if (auto* rebase = std::get_if<in_progress_ops::Rebase>(&op)) {
    rebase->commit_subject = subject("REBASE_HEAD");
  } else if (auto* pick = std::get_if<in_progress_ops::CherryPick>(&op)) {
    pick->commit_subject = subject(pick->commit_sha);
  } else if (auto* revert = std::get_if<in_progress_ops::Revert>(&op)) {
    revert->commit_subject = subject(revert->commit_sha);
  }
  status.is_merging = std::holds_alternative<in_progress_ops::Merge>(op);
  status.is_rebasing = std::holds_alternative<in_progress_ops::Rebase>(op);
  status.conflict_side_revs = in_progress_side_revs(op);
  status.in_progress = std::move(op);
  return status;
}

GitExpected<WorkingCopyStatus> get_status_single_flight(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir,
                                                        const vcs::CancellationToken& cancel) {
  ProgressRelay context;
  context.cancel = cancel;
  return run_single_flight<WorkingCopyStatus>(
      *handles.status_flights, *handles.mutation_counter, FlightKey{work_dir, {}}, context,
      [&](const ProgressRelay& relay) { return get_working_copy_status(handles, work_dir, relay.cancel); });
}

}  // namespace tw2::git
