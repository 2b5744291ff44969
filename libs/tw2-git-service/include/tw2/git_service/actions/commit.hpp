#pragma once
// The commit action: turns a message and the user's selection into a git
// commit, with the program's safeguards around it (unfinished merges and
// rebases refused, a detached HEAD attached only when the user confirmed the
// branch, the ignore block kept current, nested repositories left out, large
// and binary files routed to LFS, a warning before a hosting service's size
// limit, submodule pointers judged, hooks, sparse widening, state refresh).
// Blocks on git runs and on the prompt broker; call from a worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// A file counts against the hosting service's LFS limit above this size.
inline constexpr std::uint64_t kHostedLfsFileLimit = 2'000'000'000;
inline constexpr std::size_t kSizeWarningListed = 3;

struct CommitRequest {
  std::string message;
  bool amend = false;
  std::vector<std::string> paths;  // relative to the working tree; empty: everything staged
  git::ProgressRelay progress;     // the operation's cancellation and progress
  // The branch the user confirmed for a detached HEAD; without it a detached
  // HEAD refuses the commit (DetachedHead).
  std::optional<std::string> attach_branch;
  // Ignore suggestions the user answered together with the commit.
  std::vector<std::string> accepted_ignore_ids;
  std::vector<std::string> declined_ignore_ids;
  // The handles' mutation count from rescan_changes_with_repo_info, run by
  // the caller just before: while no write has run since, the changes and the
  // repository information it stored are not read again.
  std::optional<std::uint64_t> state_read_at;
};

struct CommitOutcome {
  // Abbreviated as git abbreviates it; "" when HEAD cannot be read after the
  // commit; the full id when git was ended by someone else after it made the
  // commit, or cannot abbreviate it.
  std::string commit_id;
};

// Whole or not at all: a commit that ends before git has made it (failed,
// or cancelled up to the moment git commit starts) leaves the index as the
// commit found it, unless another git (the person's own, beside the program)
// wrote the index or moved HEAD meanwhile: then the index stays as that git
// left it. Once started, git commit runs to its end whatever the
// cancellation says, and the operation stops offering cancel; a commit git
// made is always reported as made, and a commit another git made meanwhile
// never is. Hooks see each `CommitStep`.
// Errors: StateNotReady; ConflictsInIndex, MergeInProgress, RebaseInProgress;
// DetachedHead (no confirmed branch) or the attach flow's failure; Internal
// for the ignore step; NothingToCommit (nothing left to stage, or nothing
// staged); Cancelled (the size warning was answered with cancel, or the
// operation was cancelled before git commit started); the classified failure
// of the LFS routing, the staging or the commit; a state refresh failing
// before the commit.
git::GitExpected<CommitOutcome> commit_changes_action(GitRepoService& service, const CommitRequest& request);

}  // namespace tw2::git_service
