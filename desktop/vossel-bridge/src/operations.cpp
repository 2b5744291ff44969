/*
 * Carries out the operation bodies' version-control steps against the service of an open project.
 * A method first gets that service from service_of; the steps that commit, merge, pull, push,
 * create or switch branches then stop if refuse_while_snapshot_shown gives an error. The usual
 * body next holds the value of exclusive() until it returns, so that its loads, scans and writes
 * form one unit. The two syncs leave that hold to the calls they make, and push takes it anew for
 * each attempt. Coroutines of the service are driven to their end with run_to_end, so a method
 * returns with the finished result.
 */
#include "operations.hpp"

#include <algorithm>
#include <set>

#include "run_sync.hpp"
#include "sign_in_retry.hpp"
#include "sync_provider.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/change_branch.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/sync_action.hpp"
#include "tw2/vossel_service/working_copy_sync.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_bridge {

namespace {

// The empty LogScope carries neither the token nor the progress of an operation, so cancelling a
// command is not passed on to this scan. Both callers hold the project's work while it runs.
std::expected<vossel_service::VosselStatus, vcs::VcsError> scanned_status(BridgeProjectService& project) {
  return run_to_end(project.provider().provider_status(true, vossel::LogScope{}));
}

}  // namespace

// Back-end calls given this scope share the running operation's token and progress. Steps that
// pass a plain LogScope{} instead are not tied to the operation.
vossel::LogScope log_scope_of(const commands::OperationContext& context) {
  return vossel::LogScope{context.token, context.progress};
}

BridgeOperations::BridgeOperations(std::shared_ptr<BridgeProjects> projects) : projects_(std::move(projects)) {}

// Returns a shared_ptr and not a reference, so the service stays alive for the caller's whole step
// even if the project is closed in the meantime.
std::expected<std::shared_ptr<BridgeProjectService>, vcs::VcsError> BridgeOperations::service_of(
    const operations::RepoHandle& handle) const {
  // The handle's own registration first: a body goes on with the service it
  // began with after its project was closed or opened again.
  if (handle.project)
    if (auto held = std::dynamic_pointer_cast<BridgeProjectService>(handle.project->vossel)) return held;
  // Reached when the handle carries no registration, or when its vossel member is empty or not a
  // BridgeProjectService, for which the cast gives null. The id then decides, and an unknown id
  // becomes the "not open" error.
  auto found = projects_->find(handle.project_id);
  if (!found) return std::unexpected(vcs::VcsError::internal(commands::not_open_text(handle.project_id)));
  return found;
}

// Works in two stages: a fresh scan gives the changed paths, then the selection either takes
// exclusions away from them or picks the ones at or below the chosen paths. The result holds no
// path twice. It follows the scan's order for SelectionAll; for chosen paths it follows the order
// of choice, and the scan's order within each choice.
std::expected<std::vector<std::string>, operations::CommandError> BridgeOperations::resolve_commit_paths(
    const operations::RepoHandle& handle, const operations::CommitSelection& selection) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(operations::CommandError(std::move(project.error())));
  // One hold spans the load and the scan, so no other holder of the work can come between
  // processing the moves and reading the paths.
  auto work = (*project)->exclusive();
  // Recorded disk moves are processed by the changes load before the paths
  // are read, so a moved file is committed as its move.
  if (auto loaded = (*project)->load_changes(true); !loaded)
    return std::unexpected(operations::CommandError(std::move(loaded.error())));
  auto status = scanned_status(**project);
  if (!status) return std::unexpected(operations::CommandError(std::move(status.error())));
  std::vector<std::string> changed;
  for (const auto& entry : status->entries) {
    // Skipping these two keeps ignored files out of a SelectionAll commit, which otherwise takes
    // whatever the scan lists.
    if (entry.status == vossel_service::VosselFileStatus::Unchanged ||
        entry.status == vossel_service::VosselFileStatus::Ignored)
      continue;
    changed.push_back(entry.path);
    // A move has to be committed from both ends. An entry with path b.txt and old_path a.txt adds
    // b.txt and then a.txt, so the old file's removal goes in together with the new file.
    if (entry.old_path) changed.push_back(*entry.old_path);
  }
  std::vector<std::string> out;
  if (const auto* all = std::get_if<projects::SelectionAll>(&selection)) {
    // Has to be an ordered set: holds_excluded relies on lower_bound and on paths with the same
    // prefix lying next to each other.
    const std::set<std::string> excluded(all->excluded.begin(), all->excluded.end());
    // A folder is staged with everything in it: one that holds an excluded
    // path is left to its other changed entries.
    auto holds_excluded = [&](const std::string& path) {
      // The added slash keeps siblings apart. With src/a.c excluded, the folder src looks for src/
      // and finds src/a.c, so it is held back. A folder sr looks for sr/ and also lands on
      // src/a.c, but that does not start with sr/, so sr stays in. One lookup is enough, because
      // the first entry not below the prefix starts with it if any entry does.
      const std::string prefix = path + "/";
      auto below = excluded.lower_bound(prefix);
      return below != excluded.end() && below->starts_with(prefix);
    };
    // An excluded folder keeps the changes below it out of the commit too.
    auto at_or_under_excluded = [&](const std::string& path) {
      // Looks up each parent folder from the top down: for lib/x/y.c first lib, then lib/x. The
      // full path is tested after the loop.
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (excluded.contains(path.substr(0, slash))) return true;
      return excluded.contains(path);
    };
    std::set<std::string> seen;
    // With src, src/a.c and src/b.c changed and src/a.c excluded, src goes because it holds the
    // exclusion, src/a.c goes because it is the exclusion, and src/b.c alone is returned. The
    // insert into seen comes last in the condition, so a rejected path is not recorded there.
    for (auto& path : changed)
      if (!at_or_under_excluded(path) && !holds_excluded(path) && seen.insert(path).second) out.push_back(path);
    return out;
  }
  // Chosen paths: a file as it is, a folder as the changes below it.
  std::set<std::string> seen;
  // std::get throws std::bad_variant_access for an alternative other than SelectionPaths, so a new
  // kind of selection needs its own branch before this loop.
  for (const auto& chosen : std::get<projects::SelectionPaths>(selection).paths) {
    // The root ("") holds every change.
    const std::string prefix = chosen.empty() || chosen.ends_with('/') ? chosen : chosen + "/";
    bool any = false;
    // Choosing src gives the prefix src/, which takes src itself and src/a.c but not src2/b.c.
    for (const auto& path : changed)
      if (path == chosen || path.starts_with(prefix)) {
        // Set even when the path is already in the result. If src/a.c is chosen first and src
        // second, src adds nothing new but still counts as matched; without this the bare folder
        // would be added below.
        any = true;
        if (seen.insert(path).second) out.push_back(path);
      }
    // A chosen path without a listed change is passed on as given and not dropped, so it is left
    // to the commit to deal with it.
    if (!any && seen.insert(chosen).second) out.push_back(chosen);
  }
  return out;
}

// Takes request.paths as they stand: folders and exclusions are worked out in
// resolve_commit_paths, not here.
std::expected<std::string, vcs::VcsError> BridgeOperations::commit(const operations::RepoHandle& handle,
                                                                   const operations::VosselCommitRequest& request,
                                                                   commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  // Asked before exclusive(), so a refused commit returns without waiting for work in progress.
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  vossel::CommitChangesRequest commit;
  commit.message = request.message;
  commit.paths = request.paths;
  commit.ignore_accept = request.ignore_accept;
  commit.ignore_decline = request.ignore_decline;
  commit.progress = log_scope_of(context);
  auto& hooks = static_cast<vossel::VosselServiceHooks&>(**project);
  return vossel::run_vossel_backend_op([&] { return vossel::vossel_backend_commit_changes(hooks, commit); });
}

std::expected<operations::VosselMergeOutcome, vcs::VcsError> BridgeOperations::merge_start(
    const operations::RepoHandle& handle, const std::string& source, commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  auto& hooks = static_cast<vossel::VosselServiceHooks&>(**project);
  // The library's step: a commit that still finds conflicted paths fails
  // instead of passing for a clean merge.
  auto started = vossel::backend_merge_start(hooks, log_scope_of(context), source,
                                             vossel::merge_commit_step(vossel_service::engine_backend_queries()));
  if (!started) return std::unexpected(std::move(started.error()));
  // There is no default case, so a compiler that warns about unhandled enum values points here
  // when MergeStartOutcome grows. A value without a case of its own would leave the switch and be
  // reported as Clean.
  switch (*started) {
    case vossel::MergeStartOutcome::Conflicts: return operations::VosselMergeOutcome::Conflicts;
    case vossel::MergeStartOutcome::UpToDate: return operations::VosselMergeOutcome::UpToDate;
    case vossel::MergeStartOutcome::MergedAndCommitted: break;
  }
  return operations::VosselMergeOutcome::Clean;
}

std::expected<std::vector<std::string>, vcs::VcsError> BridgeOperations::sync(const operations::RepoHandle& handle,
                                                                             commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  // No work held here: the provider's calls and the service's loads take it
  // themselves, and the sync's tree and changes loads run side by side.
  auto queries = (*project)->service().sign_in_queries();
  // Has to come before the SyncContext below, which dereferences queries.
  if (!queries) return std::unexpected(vcs::VcsError::internal("vossel sync: the project has no sign-in queries"));
  BridgeSyncProvider provider(**project, log_scope_of(context), false);
  vossel_service::SyncContext pull{(*project)->service(), provider, (*project)->loads(), *queries, context.progress};
  auto synced = run_to_end(vossel_service::sync_vossel_project(pull));
  if (!synced) return std::unexpected(std::move(synced.error()));
  // A staged state the pull left is emptied, as the working-copy sync does.
  if (provider.left_staged()) {
    // The provider is asked after the sync has run to its end, since what was left staged is known
    // only then. A failed unstage fails the whole step, although the pull itself went through.
    if (auto unstaged = run_to_end(provider.unstage_all()); !unstaged)
      return std::unexpected(std::move(unstaged.error()));
    // The unstaging happens after the sync's own loads, so the changes are loaded once more;
    // otherwise the service would go on with the staged state from before.
    if (auto loaded = (*project)->load_changes(false); !loaded) return std::unexpected(std::move(loaded.error()));
  }
  return provider.conflicted();
}

std::expected<void, vcs::VcsError> BridgeOperations::branch_switch(const operations::RepoHandle& handle,
                                                                   const std::string& name,
                                                                   const commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  std::expected<void, vcs::VcsError> switched;
  {
    // The switch rewrites the working copy; the watcher must not take its
    // writes for the user's edits.
    auto guard = (*project)->operation_guard();
    switched = vossel::backend_branch_switch(**project, (*project)->repository_root(), name, log_scope_of(context));
  }
  if (!switched) return switched;
  // Runs after the guard's block has closed but with the work still held, so another holder of the
  // work does not get in between the switch and the refresh.
  return (*project)->refresh_after_write(false, true);
}

// Clears the stored checkout position. A project that is not open is passed over silently, as the
// void result has no place for an error.
void BridgeOperations::clear_viewed_branch(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return;
  auto& state = (*project)->service().state();
  state.checkout_position.clear();
}

// Brings the service into line after writes to the working copy; file_reset, for one, calls no
// refresh of its own.
std::expected<void, vcs::VcsError> BridgeOperations::refresh_working_state(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  return (*project)->refresh_after_write(true, false);
}

// Makes the same load as resolve_commit_paths and loaded_changes, but hands back success or error
// alone. The loaded changes stay in the service's state.
std::expected<void, vcs::VcsError> BridgeOperations::process_disk_moves(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  // The changes load pairs the disk moves it finds.
  return (*project)->load_changes(true);
}

std::expected<git_service::ChangesState, vcs::VcsError> BridgeOperations::loaded_changes(
    const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  // The changes load pairs the disk moves it finds, so a moved file is listed
  // as its move; holding the work waits for a load in progress.
  if (auto loaded = (*project)->load_changes(true); !loaded) return std::unexpected(std::move(loaded.error()));
  auto changes = (*project)->service().state().changes.read();
  // A load can succeed and still leave nothing to read, so this is tested before the value is
  // dereferenced.
  if (!changes) return std::unexpected(vcs::VcsError::internal("changes unavailable after load"));
  return std::move(*changes);
}

std::expected<void, vcs::VcsError> BridgeOperations::refresh_history(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  return (*project)->reload_service_history();
}

// Takes no operation context, so the load runs with an empty scope and is not tied to a command's
// cancellation.
std::expected<void, vcs::VcsError> BridgeOperations::load_branches(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  return vossel::load_branches(**project, vossel::LogScope{});
}

std::expected<void, vcs::VcsError> BridgeOperations::branch_create(const operations::RepoHandle& handle,
                                                                   const std::string& name, bool switch_to,
                                                                   const commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  // Creating and switching are one back-end call, so a single result covers both when switch_to is
  // set.
  return vossel::backend_branch_create(**project, log_scope_of(context), name, switch_to);
}

std::expected<operations::VosselOperations::PushResult, vcs::VcsError> BridgeOperations::push(
    const operations::RepoHandle& handle, commands::OperationContext& context, const std::optional<std::string>& branch) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  // Built once outside the lambda, because the retry may run the lambda more than once. The lambda
  // must not move anything out of the request, or a second attempt would push something else than
  // the first.
  vossel::PushRequest request;
  request.branch = branch;
  request.log_scope = log_scope_of(context);
  auto pushed = with_sign_in_retry<vossel::PushOutcome>(
      **project, vossel_service::RetryInstance::Push, [&project, &request] {
        // Held for each push only: the sign-in before or between the attempts
        // may wait on the user, and the project's loads must not wait with it.
        auto work = (*project)->exclusive();
        return vossel::push_and_refresh(**project, request);
      });
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  PushResult out;
  out.merged_by_server = pushed->flag;
  // Keeps the ids alone, in the order in which the push reported its revisions.
  for (const auto& revision : pushed->pushed) out.revisions.push_back(revision.id);
  return out;
}

std::expected<operations::VosselOperations::SyncState, vcs::VcsError> BridgeOperations::sync_state(
    const operations::RepoHandle& handle, commands::OperationContext& context, bool force) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  // No work held here, as for the pull above.
  auto queries = (*project)->service().sign_in_queries();
  if (!queries) return std::unexpected(vcs::VcsError::internal("vossel sync: the project has no sign-in queries"));
  // With `force` the sync goes on over files changed on both sides; the
  // engine still refuses to overwrite a changed file.
  BridgeSyncProvider provider(**project, log_scope_of(context), true);
  auto outcome = run_to_end(vossel_service::service_sync_state_action(
      (*project)->service(), provider, (*project)->loads(), *queries, context.progress, force));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  using Type = vossel_service::WorkingCopySyncOutcome::Type;
  switch (outcome->type) {
    // The number in the middle is filled in for SyncedWithConflicts alone; Conflicts hands over
    // its paths with a 0 beside them, so a reader has to count those paths itself.
    case Type::AlreadyCurrent: return SyncState{SyncState::Kind::AlreadyCurrent, 0, {}};
    case Type::Conflicts: return SyncState{SyncState::Kind::Conflicts, 0, std::move(outcome->paths)};
    case Type::SyncedWithConflicts: {
      // These paths come from the provider, which took part in the sync, and not from
      // outcome->paths as in the case above.
      std::vector<std::string> paths = provider.conflicted();
      // A braced list is evaluated from left to right, so the size is read before the vector is
      // moved away: two conflicted paths give 2 and not 0.
      return SyncState{SyncState::Kind::SyncedWithConflicts, paths.size(), std::move(paths)};
    }
    case Type::Synced: break;
  }
  return SyncState{SyncState::Kind::Synced, 0, {}};
}

// Hands on each entry of the scan without the filter that resolve_commit_paths applies, so a
// caller has to look at the status to leave out unchanged or ignored entries.
std::expected<std::vector<operations::VosselOperations::ChangeEntry>, vcs::VcsError>
BridgeOperations::working_changes(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  auto status = scanned_status(**project);
  if (!status) return std::unexpected(std::move(status.error()));
  std::vector<ChangeEntry> out;
  for (const auto& entry : status->entries) {
    ChangeEntry change;
    change.path = entry.path;
    change.previous_path = entry.old_path;
    change.staged = entry.staged;
    // The status crosses the interface as the enum's bare number, so reordering VosselFileStatus
    // changes what readers of this field get.
    change.status = static_cast<std::uint8_t>(entry.status);
    change.folder = entry.kind == vossel_service::VosselNodeKind::Directory;
    out.push_back(std::move(change));
  }
  return out;
}

std::map<std::string, std::string> BridgeOperations::recorded_moves(const operations::RepoHandle& handle) {
  std::map<std::string, std::string> out;
  auto project = service_of(handle);
  if (!project) return out;
  auto work = (*project)->exclusive();
  for (const auto& [to, from] : (*project)->recorded_disk_moves()) {
    // Both directions are entered: a move from a.txt to b.txt gives b.txt to a.txt and a.txt to
    // b.txt, so either name finds the other. emplace leaves an existing key alone, so the first
    // pair met for a name stays. generic_string writes the paths with forward slashes.
    out.emplace(to.generic_string(), from.generic_string());
    out.emplace(from.generic_string(), to.generic_string());
  }
  return out;
}

}  // namespace tw2::vossel_bridge
