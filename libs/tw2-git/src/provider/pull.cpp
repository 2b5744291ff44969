#include "tw2/git/pull.hpp"

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/merge_undo.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/pull_merge.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

bool pull_takes_rebase_path(PullStrategy strategy, const PullStateInfo& state) {
  switch (strategy) {
    case PullStrategy::Merge: return false;
    case PullStrategy::Rebase: return state.commits_to_push > 0;
    case PullStrategy::RebaseIfPossible: return state.commits_to_push > 0 && state.conflicting_paths.empty();
  }
  return false;
}

std::uint64_t count_head_commits(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  return count_commits_in_range(handles, dir, "HEAD");
}

GitExpected<PullOutcome> git_pull(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                  const PullRequest& request, const ProgressRelay& progress) {
  const std::string target = request.target.value_or("@{upstream}");
  if (auto refused = refuse_option_text(target, "revision"); !refused) return std::unexpected(refused.error());

  // The abort below must only ever undo this pull's own step: a merge or
  // rebase the user already has in progress is refused, never aborted.
  const std::filesystem::path git_dir = resolve_git_dir(dir);
  if (marker_exists(git_dir / "MERGE_HEAD")) return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
  if (marker_exists(git_dir / "rebase-merge") || marker_exists(git_dir / "rebase-apply"))
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::RebaseInProgress{}));

  const PullStateInfo state = request.state ? *request.state : pull_state(handles, dir, std::nullopt, nullptr);
  const bool rebase = pull_takes_rebase_path(request.strategy, state);
  const std::uint64_t before = count_head_commits(handles, dir);

  // What a step stopped halfway may have written beyond its abort's reach (a
  // fast-forward writes no MERGE_HEAD; files a rebase wrote before the index
  // are untracked to its abort), for putting it back.
  const std::optional<MergeUndoPlan> undo_plan = plan_merge_undo(handles, dir, target);

  GitExpected<void> step;
  if (rebase) {
    GitCommand command = new_git_command(handles, dir);
    command.add_args({"-c", "commit.gpgsign=false", "rebase", "--autostash", "--end-of-options", target});
    auto ran = run_git_with_progress(std::move(command), progress.cancel, progress.sender);
    if (!ran) {
      // Only a rebase that stopped in its own conflicts is finished: one that
      // refused to start leaves no rebase behind, whatever the index holds.
      const bool stopped_in_conflict =
          (marker_exists(git_dir / "rebase-merge") || marker_exists(git_dir / "rebase-apply")) &&
          has_unmerged_paths(handles, dir);
      if (ran.error().is<vcs::vcs_errors::Cancelled>() || !stopped_in_conflict)
        step = std::unexpected(attach_git_error_class(std::move(ran.error())));
    }
  } else {
    step = merge_upstream_with_progress(dir, target, handles, progress);
  }

  if (!step) {
    // Undo what the failed step left; its own failure would only hide the cause.
    GitCommand abort = new_git_command(handles, dir);
    abort.add_args({rebase ? "rebase" : "merge", "--abort"});
    (void)run_git_command(std::move(abort), vcs::CancellationToken());
    // What the abort put back is as before; a merge it found nothing to
    // abort of, and files it left, are the plan's. An operation still under
    // way (its abort failed) is left as it is for the user.
    const bool under_way = marker_exists(git_dir / "MERGE_HEAD") || marker_exists(git_dir / "rebase-merge") ||
                           marker_exists(git_dir / "rebase-apply");
    if (undo_plan && !under_way) (void)undo_interrupted_merge(handles, dir, *undo_plan);
    return std::unexpected(std::move(step.error()));
  }

  PullOutcome outcome;
  const std::uint64_t after = count_head_commits(handles, dir);
  outcome.new_commit_count = after > before ? after - before : 0;
  GitCommand describe = new_git_command(handles, dir);
  // Ref names (a user's log.decorate) are no part of the subject.
  describe.add_args({"log", "--oneline", "--no-decorate", "-1"});
  describe.lock_mode = GitLockMode::Unserialized;
  // Bytes: a legacy i18n.logOutputEncoding prints the subject in bytes that
  // are not UTF-8, and they still tell whether HEAD is a merge.
  if (auto line = run_git_command_bytes(std::move(describe), vcs::CancellationToken()))
    outcome.fast_forward = !contains(ascii_lower(line->stdout_bytes), "merge");
  outcome.rebased = rebase;
  return outcome;
}

}  // namespace tw2::git
