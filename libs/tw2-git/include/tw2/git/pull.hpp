#pragma once
// Pulling the current branch: bring the target revision's commits (by default
// the upstream's, already fetched) into HEAD by rebasing the local commits
// onto it or by merging it. Submodules are not touched here.
//
// A rebase or merge that stops on conflicts is a finished pull: the operation
// stays in progress for the user to resolve. Any other failure is undone with
// git's own abort (which also gives back the rebase's automatic stash) before
// the error is returned, so local work is never left half-moved.
//
// Blocks on git runs; call from a worker thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct PullRequest {
  std::optional<std::string> target;           // absent: "@{upstream}"
  std::optional<PullStateInfo> state;          // absent: computed against "@{upstream}"
  PullStrategy strategy = PullStrategy::Merge;
};

// The provider's part of a pull's result; the submodule report is added by
// the service's pull, which synchronises submodules afterwards.
struct PullOutcome {
  std::uint64_t new_commit_count = 0;  // commits reachable from HEAD after minus before (never negative)
  bool fast_forward = false;           // HEAD's one-line description does not mention "merge"
  bool rebased = false;                // the rebase path was taken
  bool operator==(const PullOutcome&) const = default;
};

// Rebase when the strategy asks for it and there are local commits
// (RebaseIfPossible: and no file changed on both sides); merge otherwise.
bool pull_takes_rebase_path(PullStrategy strategy, const PullStateInfo& state);

// Errors: Internal for a target beginning with "-", MergeInProgress or
// RebaseInProgress when one is already under way (nothing runs); Cancelled;
// the classified failure of the rebase or merge (after its abort).
GitExpected<PullOutcome> git_pull(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                  const PullRequest& request, const ProgressRelay& progress);

// `rev-list --count HEAD`; 0 on any failure (an unborn branch).
std::uint64_t count_head_commits(const GitRunnerHandles& handles, const std::filesystem::path& dir);

}  // namespace tw2::git
