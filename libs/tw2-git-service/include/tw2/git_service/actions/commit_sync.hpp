#pragma once
// Two flows that combine actions: committing the selected changes and then
// syncing with the remote (pulling first when that lets the commit land on
// top of incoming commits), and pushing a nested repository after syncing it.
// The action lock is held only around a push. Blocks; call from a worker
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/actions/repository_sync.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

namespace commit_sync {
// When a pull ran before the commit and the sync completed, the sync's
// report also holds the lists of that pull's report, after its own.
struct Synced {
  CommitOutcome commit;
  SyncOutcome sync;
  std::optional<RepositoryPullResult> pulled_first;  // the pull that ran before the commit
};
struct CommittedSyncFailed {
  CommitOutcome commit;
  vcs::VcsError error;
};
struct NothingToCommit {};
struct PullFirstStopped {
  BlockedByLocalChanges stop;
};
}  // namespace commit_sync
using CommitSyncOutcome = std::variant<commit_sync::Synced, commit_sync::CommittedSyncFailed,
                                       commit_sync::NothingToCommit, commit_sync::PullFirstStopped>;

// Errors: StateNotReady; the pull's (before the commit); the commit's other
// than nothing to commit.
git::GitExpected<CommitSyncOutcome> commit_and_sync(GitRepoService& service, CommitRequest request,
                                                    git::PullStrategy strategy, const ActionContext& context);

// True when pushed, false when there was nothing to push. Errors: git
// unable to read the repository; the before-push hooks'; Cancelled while
// waiting for the lock; the push's.
git::GitExpected<bool> push_stacked_repository(GitRepoService& service, std::string_view repo_id,
                                               const ActionContext& context);

namespace sync_push {
struct Pushed {};
struct NothingToPush {};
}  // namespace sync_push
using SyncPushOutcome = std::variant<sync_push::Pushed, sync_push::NothingToPush, stack_sync::Conflicted,
                                     BlockedByLocalChanges>;

// Syncs the repository (with what it records), pushes it, and after a
// retryable push rejection fetches, syncs and pushes once more.
git::GitExpected<SyncPushOutcome> sync_and_push_repository(GitRepoService& service, std::string_view repo_id,
                                                           const ActionContext& context);

// The pushed repositories (the requested one or none). Errors: a retryable
// rejection as SubmodulePushRejected "submodule {}: push rejected, its server
// has newer commits"; NothingToDo for incoming commits that conflict; others.
git::GitExpected<std::vector<std::string>> push_submodule_flow(std::string_view repo_id, GitRepoService& service,
                                                               const ActionContext& context);

}  // namespace tw2::git_service
