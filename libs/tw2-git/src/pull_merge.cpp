#include "tw2/git/pull_merge.hpp"

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/provider_helpers.hpp"

namespace tw2::git {

GitExpected<void> merge_upstream_with_progress(const std::filesystem::path& dir, std::string_view revision,
                                               const GitRunnerHandles& handles, const ProgressRelay& progress) {
  GitCommand merge = new_git_command(handles, dir);
  merge.add_args({"merge", "--no-commit", "--end-of-options"});
  merge.arg(revision);
  auto merged = run_git_with_progress(std::move(merge), progress.cancel, progress.sender);
  if (!merged) {
    if (merged.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(merged.error()));
    // Only a merge that stopped in its own conflicts is finished: one refused
    // for conflicts already in the index writes no MERGE_HEAD.
    if (marker_exists(resolve_git_dir(dir) / "MERGE_HEAD") && has_unmerged_paths(handles, dir)) return {};
    return std::unexpected(attach_git_error_class(std::move(merged.error())));
  }
  GitCommand commit = new_git_command(handles, dir);
  commit.add_args({"-c", "commit.gpgsign=false", "commit", "--no-edit"});
  auto committed = run_git_with_progress(std::move(commit), progress.cancel, progress.sender);
  if (committed) return {};
  if (committed.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(committed.error()));
  // Nothing to commit (a fast-forward, or nothing to merge) leaves no pending
  // merge behind; a pending merge that could not be committed is a failure.
  if (!marker_exists(resolve_git_dir(dir) / "MERGE_HEAD")) return {};
  return std::unexpected(commit_refused_by_hook(attach_git_error_class(std::move(committed.error()))));
}

}  // namespace tw2::git
