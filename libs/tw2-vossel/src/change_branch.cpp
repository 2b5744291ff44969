/*
 * Creates, switches and resets branches and starts merges, by running engine calls on the working
 * copy and then bringing the service's state up to date. The engine calls of create, reset and
 * merge start run under the service's operation guard, which is released before the state is
 * reloaded. Up to the point where the working copy or its branches have changed, the caller's
 * cancellation applies; the steps after it run with a fresh token that nobody cancels, so that an
 * action once begun is carried to its end. Progress still goes to the caller's channel throughout.
 */
#include "tw2/vossel/change_branch.hpp"

#include <cstdio>

#include "change_support.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/branch.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;
namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view kBranchUpdatingWorkspace = "Updating workspace…";

// Makes the branch and no more: it does not look at which branch the working copy ends on.
// backend_branch_create compares that afterwards and switches if need be.
std::expected<void, vcs::VcsError> run_branch_create_call(const fs::path& root, const std::string& identity,
                                                          const std::string& name, const LogScope& log_scope) {
  const client::VosselGlobals globals = change_globals(root, identity);
  const change_engine::VosselBranchCreateArgs args{name, {}, {}};
  auto events = run_carried_engine_call("branch-create", log_scope, [&](client::VosselEventCallback callback) {
    return change_engine::start_branch_create(globals, args, std::move(callback));
  });
  auto finished = finish_working_copy_op(root, std::move(events));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

// The state refresh after a branch change: all four run, then the first
// failure of the first three is the result; `load_branches` only reports.
std::expected<void, vcs::VcsError> refresh_after_branch_change(VosselServiceHooks& service, const LogScope& log_scope,
                                                               std::string_view branches_failure_prefix) {
  auto state = service.reload_service_state();
  auto [changes, history] = service.load_changes_and_history(true);
  auto branches = load_branches(service, log_scope);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (!history) return std::unexpected(std::move(history.error()));
  if (!branches) {
    // The prefix is a string view and need not end in a null character, so its length is passed as
    // the precision.
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(branches_failure_prefix.size()), branches_failure_prefix.data(),
                 branches.error().display().c_str());
  }
  return {};
}

std::expected<void, vcs::VcsError> unstage_paths(const fs::path& root, const std::string& identity,
                                                 const std::vector<std::string>& paths, const LogScope& log_scope) {
  // An empty list returns before the progress message and the engine call, so a reset with nothing
  // to unstage shows no "Unstaging...".
  if (paths.empty()) return {};
  const client::VosselGlobals globals = change_globals(root, identity);
  std::vector<fs::path> as_paths(paths.begin(), paths.end());
  // Relative paths are joined to the root and those starting with '/' are kept: with the root
  // /work/p, "src/a.txt" is passed as /work/p/src/a.txt.
  const change_engine::VosselFileUnstageArgs args{build_interface_path_array(as_paths, root)};
  vcs::try_send_progress(log_scope.progress, vcs::progress_updates::Message{"Unstaging..."});
  auto events = run_change_engine_call("unstage", log_scope, [&](client::VosselEventCallback callback) {
    return change_engine::start_file_unstage(globals, args, std::move(callback));
  });
  auto finished = finish_working_copy_op(root, std::move(events));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

}  // namespace

// Takes no operation guard itself; backend_branch_create calls it while holding one, and another
// caller has to see to that too. It does not refresh the service's state either, which is also
// left to the caller.
std::expected<void, vcs::VcsError> backend_branch_switch(VosselServiceHooks& service,
                                                         const fs::path& repository_path, const std::string& target,
                                                         const LogScope& log_scope) {
  const client::VosselGlobals globals = change_globals(repository_path, service.engine_identity());
  const change_engine::VosselBranchSwitchArgs args{target, {}, 0, 0};
  auto events = run_carried_engine_call("branch-switch", log_scope, [&](client::VosselEventCallback callback) {
    return change_engine::start_branch_switch(globals, args, std::move(callback));
  });
  auto finished = finish_working_copy_op(repository_path, std::move(events));
  if (!finished) return std::unexpected(hint_uncommitted_changes(std::move(finished.error()), "switching branches"));
  return {};
}

// Makes the branch, then sees to it that the working copy stands on the new branch if `checkout`
// is set, or else on the one it stood on before. Nothing is undone on failure: when the switch
// fails, the branch exists all the same and the switch's error is returned.
std::expected<void, vcs::VcsError> backend_branch_create(VosselServiceHooks& service, const LogScope& log_scope,
                                                         const std::string& name, bool checkout) {
  const fs::path root = service.repository_root();
  const std::string identity = service.engine_identity();
  // Once the branch is made, the action ends on the branch asked for: a
  // cancel from there on would leave it made but reported as not made, and
  // creating it again would find the name taken.
  const LogScope made{vcs::CancellationToken(), log_scope.progress};
  {
    std::unique_ptr<OperationGuard> guard = service.operation_guard();
    // Read before the create call because this is the only record of the branch to return to when
    // `checkout` is false.
    auto before = backend_status_scanned(ChangeOpContext{root, identity, log_scope});
    if (!before) return std::unexpected(std::move(before.error()));
    if (auto created = run_branch_create_call(root, identity, name, log_scope); !created) return created;
    // Scanned again rather than assumed, so the code does not depend on whether the create call
    // itself moves the working copy.
    auto after = backend_status_scanned(ChangeOpContext{root, identity, made});
    if (!after) return std::unexpected(std::move(after.error()));
    const std::string& target = checkout ? name : before->branch_name;
    // From main, creating feature without checkout has main as its target: if the copy now stands
    // on feature it is switched back, and if it still stands on main nothing is run. With checkout
    // the target is feature, and the two cases are reversed.
    if (after->branch_name != target) {
      if (auto switched = backend_branch_switch(service, root, target, made); !switched) return switched;
    }
  }
  return refresh_after_branch_change(service, made, "vossel: load_branches after branch op failed: ");
}

// Picks the paths that a reset has to unstage, in the order of the status. An entry needs both a
// state code of 2 or 6 and the staged flag: one with state 2 that is not staged is left out, and
// so is a staged one with any other state.
std::vector<std::string> checkout_unstage_list(const BackendStatus& status) {
  std::vector<std::string> unstage;
  for (const auto& entry : status.entries) {
    if ((entry.state == 2 || entry.state == 6) && entry.staged) unstage.push_back(entry.path);
  }
  return unstage;
}

// Moves the working copy to `revision` first and the branch after it, then unstages what the move
// left staged, refreshes the state and publishes it. The first failing step ends the action with
// its error, and the steps before it stay done.
std::expected<void, vcs::VcsError> backend_branch_reset(VosselServiceHooks& service, const LogScope& log_scope,
                                                        const std::string& revision) {
  // Runs before the guard below is taken. If it fails, neither the sync nor the branch reset is
  // tried.
  if (auto prepared = service.checkout_action(revision, log_scope); !prepared) return prepared;
  const fs::path root = service.repository_root();
  // Once the working copy stands on the revision, the branch is moved there
  // too: a cancel from there on would leave the copy on a revision its branch
  // does not name, reported as not moved.
  const LogScope moved{vcs::CancellationToken(), log_scope.progress};
  {
    std::unique_ptr<OperationGuard> guard = service.operation_guard();
    SyncInput to_revision;
    to_revision.revision = revision;
    to_revision.reset = true;
    // Still under the caller's cancellation, unlike the branch reset that follows, because the
    // branch has not been moved yet.
    if (auto synced = backend_sync(ChangeOpContext{root, service.engine_identity(), log_scope}, to_revision);
        !synced) {
      return std::unexpected(std::move(synced.error()));
    }
    const std::string identity = service.engine_identity();
    const client::VosselGlobals globals = change_globals(root, identity);
    // The same revision as the sync's, so that the working copy and its branch end up naming one
    // revision.
    const change_engine::VosselBranchResetArgs args{revision, {}};
    auto events = run_carried_engine_call("branch-reset", moved, [&](client::VosselEventCallback callback) {
      return change_engine::start_branch_reset(globals, args, std::move(callback));
    });
    auto finished = finish_working_copy_op(root, std::move(events));
    if (!finished) return std::unexpected(std::move(finished.error()));
  }
  const std::string identity = service.engine_identity();
  // Has to come after the branch reset, as the list of paths to unstage is made from the state the
  // reset leaves behind.
  auto status = backend_status(ChangeOpContext{root, identity, moved}, false);
  if (!status) return std::unexpected(std::move(status.error()));
  {
    // A second guard, since the first one ended with its block; it covers only the unstaging and
    // is gone before the refresh.
    std::unique_ptr<OperationGuard> guard = service.operation_guard();
    if (auto unstaged = unstage_paths(root, identity, checkout_unstage_list(*status), moved); !unstaged) {
      return unstaged;
    }
  }
  // What remains runs on the fresh token, where the caller's cancel has no effect, so the progress
  // display is told that the action can no longer be cancelled.
  vcs::try_send_progress(log_scope.progress, vcs::progress_updates::Cancelable{false});
  vcs::try_send_progress(log_scope.progress, vcs::progress_updates::Message{std::string(kBranchUpdatingWorkspace)});
  if (auto refreshed = refresh_after_branch_change(service, moved, "vossel: load_branches after checkout failed: ");
      !refreshed) {
    return refreshed;
  }
  // Reached only once the refresh has succeeded, so these slices are not published from a state
  // that failed to load.
  service.publish_state_slices({StateSlice::History, StateSlice::Changes, StateSlice::Tree, StateSlice::Branches});
  return {};
}

// Wraps the queries into a step that backend_merge_start can call without knowing them. The
// closure owns its queries, so it may outlive the caller's.
MergeCommitStep merge_commit_step(BackendQueries queries) {
  return [queries = std::move(queries)](VosselServiceHooks& service,
                                        const LogScope& log_scope) -> std::expected<void, vcs::VcsError> {
    auto committed = backend_merge_commit(service, queries, log_scope);
    if (!committed) return std::unexpected(std::move(committed.error()));
    // The commit call can succeed and still report conflicts. That becomes an error here, because
    // the step's result has no other way to say that nothing was committed, and
    // backend_merge_start would otherwise answer MergedAndCommitted.
    if (std::holds_alternative<MergeCommitConflicted>(*committed)) {
      return std::unexpected(vcs::VcsError::internal("the merge still has conflicted paths"));
    }
    return {};
  };
}

// Ends in one of three ways: UpToDate without calling the engine's merge, Conflicts with the merge
// left open in the working copy, or MergedAndCommitted once `commit_merge` has succeeded. Up to
// the UpToDate checks no active operation has been recorded, so the early returns have nothing to
// restore.
std::expected<MergeStartOutcome, vcs::VcsError> backend_merge_start(VosselServiceHooks& service,
                                                                    const LogScope& log_scope,
                                                                    const std::string& source,
                                                                    const MergeCommitStep& commit_merge) {
  const fs::path root = service.repository_root();
  const std::string identity = service.engine_identity();
  auto current = backend_status_scanned(ChangeOpContext{root, identity, log_scope});
  if (!current) return std::unexpected(std::move(current.error()));
  auto source_head = service.resolve_merge_source_head(source);
  if (!source_head) return std::unexpected(std::move(source_head.error()));
  if (*source_head == current->revision) return MergeStartOutcome::UpToDate;
  auto base = service.merge_base_of_revisions(current->revision, *source_head);
  if (!base) return std::unexpected(std::move(base.error()));
  // A merge base equal to the source's head means the current branch already contains the source.
  // In a history A, B, C with the copy on C and the source on B, the base is B and there is
  // nothing to merge. Without a common base the merge goes on to the engine.
  if (*base && **base == *source_head) return MergeStartOutcome::UpToDate;

  // A start the engine refuses (one already interrupted) must not lose that
  // one's record: it names the interrupted operation's commit.
  const std::optional<ActiveOperation> replaced = service.active_operation();
  // The in-progress merge shows the branch it merges into beside its source.
  service.set_active_operation(ActiveOperation{ActiveOperation::Kind::Merge, source, current->branch_name});
  // Declared outside the block because it is looked at only after the guard is released and the
  // state reloaded.
  std::expected<void, vcs::VcsError> flushed;
  {
    std::unique_ptr<OperationGuard> guard = service.operation_guard();
    const client::VosselGlobals globals = change_globals(root, service.engine_identity());
    client::branch::VosselBranchMergeStartArgs args;
    args.branch = source;
    args.message = "Merge " + source;
    // The engine is to leave the merge uncommitted: the commit is made by `commit_merge` at the
    // end, after the scan has found no conflicts.
    args.no_commit = 1;
    args.ignore_links = 0;
    auto events = run_carried_engine_call("merge-start", log_scope, [&](client::VosselEventCallback callback) {
      return client::branch::merge_start(globals, args, std::move(callback));
    });
    // Flushed whether or not the engine accepted the merge. If it refused, its error is the one
    // returned and the flush's result is dropped.
    flushed = flush_repository_store(root);
    if (!events) {
      vcs::VcsError hinted =
          hint_uncommitted_changes(classify_locked_working_file(std::move(events.error()), root), "merging");
      // Releases the guard before the service's record is changed, instead of at the end of the
      // block.
      guard.reset();
      if (replaced) {
        service.set_active_operation(*replaced);
      } else {
        // Without an earlier operation to put back, the record set before the call is removed, so
        // that a merge that never began is not shown as in progress.
        service.clear_active_operation();
      }
      return std::unexpected(std::move(hinted));
    }
  }
  // Both reloads run before any of the results is checked, so the begun merge is loaded even when
  // the flush has failed.
  auto state = service.reload_service_state();
  auto [changes, history] = service.load_changes_and_history(true);
  // A store left undurable fails the start, but the engine has begun the
  // merge: it stays on record and shown, so that it can be finished or
  // aborted, and nothing is committed on top of the failure.
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  if (!state) return std::unexpected(std::move(state.error()));
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (!history) return std::unexpected(std::move(history.error()));

  // The merge is in the working copy now: a cancel from here on would leave
  // it there half done, reported as not begun, so the start ends as it would
  // have without one (conflicts shown, or a clean merge committed).
  const LogScope merging{vcs::CancellationToken(), log_scope.progress};
  auto after = backend_status_scanned(ChangeOpContext{root, identity, merging});
  if (!after) return std::unexpected(std::move(after.error()));
  for (const auto& entry : after->entries) {
    // One conflicted entry is enough. The active operation stays on record, as the merge is still
    // to be resolved.
    if (entry.state == kConflictedStateCode) return MergeStartOutcome::Conflicts;
  }
  // If the commit fails, its error is returned and the record of the merge is not cleared here,
  // since the merge is still in the working copy.
  if (auto committed = commit_merge(service, merging); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return MergeStartOutcome::MergedAndCommitted;
}

}  // namespace tw2::vossel
