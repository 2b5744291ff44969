#pragma once
// Pulling into a repository of the service and pushing it back: the sync step
// that pulls the current branch (refusing before anything changes when local
// changes touch incoming files) and brings submodules along; the synchronise
// step that pulls when there is something to pull, stops on conflicts and then
// pushes; and the two steps of a stacked change (push, sync of one repository,
// merging rather than rebasing a submodule whose unpushed commit its parent
// records).
// Blocks on git runs; call from a worker thread.

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tw2/git/progress.hpp"
#include "tw2/git/pull.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/push.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/submodule_steps.hpp"

namespace tw2::git_service {

// What a pull into the service's repository did.
struct RepositoryPullResult {
  git::PullOutcome pull;
  git::SubmoduleUpdateReport report;
  bool operator==(const RepositoryPullResult&) const = default;
};

// The pull refused: these locally changed paths are also changed by incoming
// commits. Nothing was changed.
struct BlockedByLocalChanges {
  std::set<std::string> paths;
  git::PullStateInfo state;
  bool operator==(const BlockedByLocalChanges&) const = default;
};

using RepositorySyncResult = std::variant<RepositoryPullResult, BlockedByLocalChanges>;

// The locally changed paths among `state.files_to_pull`: status entries that
// are no submodules and have an index status other than unchanged (untracked
// files among them) or a working-tree change other than untracked, and the
// files of the cached changes state (not its folders, submodules or links: a
// submodule's own work does not block a pull). Pure.
std::set<std::string> local_changes_touching_incoming(const GitRepoService& service,
                                                      const git::WorkingCopyStatus* status,
                                                      const git::PullStateInfo& state);

// The sync step: the pull that carries submodules along, inside the
// service's hooks. The before-pull hooks run first (a veto ends the step
// before the status is read); the after-pull hooks run after a pull that went
// through, before the reload, and their errors are dropped. `state` absent:
// computed now. Errors: StateNotReady; a before-pull hook's; a
// detached HEAD, conflicts in the index, a merge or rebase in progress (in
// that order); Cancelled (a caller cancelled before the hooks runs none, and
// one cancelled by the time the status is read gets no refusal); the refusals
// of the pull with submodules; the pull's failure (after its abort).
// Conflicts are a finished pull (submodules left for the continuation).
// Every slice is read again afterwards, also when HEAD stayed.
git::GitExpected<RepositorySyncResult> run_repository_sync(GitRepoService& service, git::PullStrategy strategy,
                                                           const std::optional<git::PullStateInfo>& state,
                                                           const git::ProgressRelay& progress);

namespace sync_outcomes {
struct Completed {
  RepositoryPullResult result;  // empty when nothing was pulled
  bool pulled = false;
};
struct StoppedWithConflicts {
  std::vector<std::string> paths;
};
struct Failed {
  vcs::VcsError error;
};
}  // namespace sync_outcomes
using SyncOutcome = std::variant<sync_outcomes::Completed, sync_outcomes::StoppedWithConflicts, BlockedByLocalChanges,
                                 sync_outcomes::Failed>;

// Pull (when anything is to be pulled), then push the current branch to
// "origin", publishing it with upstream when it has none and "origin" exists.
// Progress: the pull fills the first half, the push the second.
SyncOutcome pull_then_push(GitRepoService& service, const std::optional<git::PullStateInfo>& state,
                           git::PullStrategy strategy, const git::ProgressRelay& progress);

// The push of a stack's repository: the push with upstream, unchanged.
git::GitExpected<void> push_current_branch(GitRepoService& service, const git::PushRequest& request,
                                           const git::ProgressRelay& progress);

namespace stack_sync {
struct Synced {
  bool operator==(const Synced&) const = default;
};
struct Conflicted {
  std::vector<std::string> paths;
  bool operator==(const Conflicted&) const = default;
};
}  // namespace stack_sync
using StackSyncOutcome = std::variant<stack_sync::Synced, stack_sync::Conflicted, BlockedByLocalChanges>;

// Syncs one repository of a stack with the service's merge strategy, merging
// instead when it is a submodule whose unpushed commit its parent records.
// Errors: the pull state's, the two submodule lookups', the sync step's.
git::GitExpected<StackSyncOutcome> sync_stack_repository(GitRepoService& service, const git::ProgressRelay& progress);

}  // namespace tw2::git_service
