#include "operations.hpp"

#include <algorithm>
#include <set>

#include "run_sync.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/change_branch.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_bridge {

namespace {

std::expected<vossel_service::VosselStatus, vcs::VcsError> scanned_status(BridgeProjectService& project) {
  return run_to_end(project.provider().provider_status(true, vossel::LogScope{}));
}

// A step the server refused for a stale sign-in runs once more after the
// sign-in is refreshed; a failed refresh leaves the first failure standing.
template <class Step>
auto with_sign_in_retry(BridgeProjectService& project, Step&& step) {
  auto first = step();
  if (first || !vossel::is_authorization_failure(first.error())) return first;
  if (auto fresh = project.ensure_fresh_sign_in(true); !fresh) return first;
  return step();
}

}  // namespace

vossel::LogScope log_scope_of(const commands::OperationContext& context) {
  return vossel::LogScope{context.token, context.progress};
}

BridgeOperations::BridgeOperations(std::shared_ptr<BridgeProjects> projects) : projects_(std::move(projects)) {}

std::expected<std::shared_ptr<BridgeProjectService>, vcs::VcsError> BridgeOperations::service_of(
    const operations::RepoHandle& handle) const {
  auto found = projects_->find(handle.project_id);
  if (!found) return std::unexpected(vcs::VcsError::internal(commands::not_open_text(handle.project_id)));
  return found;
}

std::expected<std::vector<std::string>, operations::CommandError> BridgeOperations::resolve_commit_paths(
    const operations::RepoHandle& handle, const operations::CommitSelection& selection) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(operations::CommandError(std::move(project.error())));
  auto work = (*project)->exclusive();
  // Recorded disk moves are processed by the changes load before the paths
  // are read, so a moved file is committed as its move.
  if (auto loaded = (*project)->load_changes(true); !loaded)
    return std::unexpected(operations::CommandError(std::move(loaded.error())));
  auto status = scanned_status(**project);
  if (!status) return std::unexpected(operations::CommandError(std::move(status.error())));
  std::vector<std::string> changed;
  for (const auto& entry : status->entries) {
    if (entry.status == vossel_service::VosselFileStatus::Unchanged ||
        entry.status == vossel_service::VosselFileStatus::Ignored)
      continue;
    changed.push_back(entry.path);
    if (entry.old_path) changed.push_back(*entry.old_path);
  }
  std::vector<std::string> out;
  if (const auto* all = std::get_if<projects::SelectionAll>(&selection)) {
    const std::set<std::string> excluded(all->excluded.begin(), all->excluded.end());
    // A folder is staged with everything in it: one that holds an excluded
    // path is left to its other changed entries.
    auto holds_excluded = [&](const std::string& path) {
      const std::string prefix = path + "/";
      auto below = excluded.lower_bound(prefix);
      return below != excluded.end() && below->starts_with(prefix);
    };
    std::set<std::string> seen;
    for (auto& path : changed)
      if (!excluded.contains(path) && !holds_excluded(path) && seen.insert(path).second) out.push_back(path);
    return out;
  }
  // Chosen paths: a file as it is, a folder as the changes below it.
  std::set<std::string> seen;
  for (const auto& chosen : std::get<projects::SelectionPaths>(selection).paths) {
    const std::string prefix = chosen.ends_with('/') ? chosen : chosen + "/";
    bool any = false;
    for (const auto& path : changed)
      if (path == chosen || path.starts_with(prefix)) {
        any = true;
        if (seen.insert(path).second) out.push_back(path);
      }
    if (!any && seen.insert(chosen).second) out.push_back(chosen);
  }
  return out;
}

std::expected<std::string, vcs::VcsError> BridgeOperations::commit(const operations::RepoHandle& handle,
                                                                   const operations::VosselCommitRequest& request,
                                                                   commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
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
  const auto queries = vossel_service::engine_backend_queries();
  vossel::MergeCommitStep commit_merge = [queries](vossel::VosselServiceHooks& service,
                                                   const vossel::LogScope& scope) -> std::expected<void, vcs::VcsError> {
    auto made = vossel::backend_merge_commit(service, queries, scope);
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
  };
  auto started = vossel::backend_merge_start(hooks, log_scope_of(context), source, commit_merge);
  if (!started) return std::unexpected(std::move(started.error()));
  switch (*started) {
    case vossel::MergeStartOutcome::Conflicts: return operations::VosselMergeOutcome::Conflicts;
    case vossel::MergeStartOutcome::UpToDate: return operations::VosselMergeOutcome::UpToDate;
    case vossel::MergeStartOutcome::MergedAndCommitted: break;
  }
  return operations::VosselMergeOutcome::Clean;
}

std::expected<BridgeOperations::SyncStep, vcs::VcsError> BridgeOperations::sync_step(
    const operations::RepoHandle& handle, commands::OperationContext& context) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  const auto scope = log_scope_of(context);
  // Where the working copy stood: a sync that merged diverged lines may
  // end on a revision of the same number as the one it left.
  auto before = vossel::backend_status((*project)->read_context(vossel::LogScope{}), false);
  // A merge in progress is finished or aborted first; a staged state left by
  // an earlier commit is emptied, since the engine refuses to sync over one
  // (the files keep their changes).
  if (before && (before->merge_in_progress || !vossel::conflict_paths_from_status(before->entries).empty()))
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
  auto staged_in = [](const vossel::BackendStatus& status) {
    return std::any_of(status.entries.begin(), status.entries.end(), [](const auto& e) { return e.staged; });
  };
  if (before && staged_in(*before)) {
    if (auto unstaged = vossel::backend_unstage_all((*project)->read_context(vossel::LogScope{})); !unstaged)
      return std::unexpected(std::move(unstaged.error()));
    before = vossel::backend_status((*project)->read_context(vossel::LogScope{}), false);
  }
  auto guard = (*project)->operation_guard();
  auto synced = with_sign_in_retry(**project, [&] {
    return vossel::backend_sync((*project)->read_context(scope), vossel::SyncInput{});
  });
  guard.reset();
  if (!synced) return std::unexpected(std::move(synced.error()));
  if (auto refreshed = (*project)->refresh_after_write(false, true); !refreshed)
    return std::unexpected(std::move(refreshed.error()));
  auto status = vossel::backend_status_scanned((*project)->read_context(vossel::LogScope{}));
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->merge_in_progress && staged_in(*status)) {
    if (auto unstaged = vossel::backend_unstage_all((*project)->read_context(vossel::LogScope{})); !unstaged)
      return std::unexpected(std::move(unstaged.error()));
    if (auto refreshed = (*project)->refresh_after_write(false, true); !refreshed)
      return std::unexpected(std::move(refreshed.error()));
  }
  SyncStep step{*synced, {}, true};
  step.moved = !before || before->revision != status->revision || before->staged_revision != status->staged_revision ||
               status->merge_in_progress;
  // The paths the status marks conflicted; a deleted folder is the copy's
  // own change, not a conflict.
  constexpr auto kConflicted = static_cast<std::uint8_t>(vossel_service::VosselFileStatus::Conflicted);
  for (const auto& entry : status->entries)
    if (entry.state == kConflicted) step.conflicted.push_back(entry.path);
  return step;
}

std::expected<std::vector<std::string>, vcs::VcsError> BridgeOperations::sync(const operations::RepoHandle& handle,
                                                                             commands::OperationContext& context) {
  auto step = sync_step(handle, context);
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(step->conflicted);
}

std::expected<void, vcs::VcsError> BridgeOperations::branch_switch(const operations::RepoHandle& handle,
                                                                   const std::string& name,
                                                                   const vcs::CancellationToken& cancel) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  auto switched = vossel::backend_branch_switch(**project, (*project)->repository_root(), name,
                                                vossel::LogScope{cancel, std::nullopt});
  if (!switched) return switched;
  return (*project)->refresh_after_write(false, true);
}

void BridgeOperations::clear_viewed_branch(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return;
  auto& state = (*project)->service().state();
  state.checkout_position.clear();
}

std::expected<void, vcs::VcsError> BridgeOperations::refresh_working_state(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  return (*project)->refresh_after_write(true, false);
}

std::expected<void, vcs::VcsError> BridgeOperations::process_disk_moves(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  // The changes load pairs the disk moves it finds.
  return (*project)->load_changes(true);
}

std::expected<void, vcs::VcsError> BridgeOperations::refresh_history(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  return (*project)->reload_service_history();
}

std::expected<void, vcs::VcsError> BridgeOperations::load_branches(const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  return vossel::load_branches(**project, vossel::LogScope{});
}

std::expected<void, vcs::VcsError> BridgeOperations::branch_create(const operations::RepoHandle& handle,
                                                                   const std::string& name, bool switch_to,
                                                                   const vcs::CancellationToken& cancel) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  return vossel::backend_branch_create(**project, vossel::LogScope{cancel, std::nullopt}, name, switch_to);
}

std::expected<operations::VosselOperations::PushResult, vcs::VcsError> BridgeOperations::push(
    const operations::RepoHandle& handle, commands::OperationContext& context, const std::optional<std::string>& branch) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto refused = (*project)->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = (*project)->exclusive();
  vossel::PushRequest request;
  request.branch = branch;
  request.log_scope = log_scope_of(context);
  auto pushed = with_sign_in_retry(**project, [&] { return vossel::push_and_refresh(**project, request); });
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  PushResult out;
  out.merged_by_server = pushed->flag;
  for (const auto& revision : pushed->pushed) out.revisions.push_back(revision.id);
  return out;
}

std::expected<std::vector<std::string>, vcs::VcsError> BridgeOperations::changed_on_both_sides(
    const operations::RepoHandle& handle) {
  auto project = service_of(handle);
  if (!project) return std::unexpected(std::move(project.error()));
  auto work = (*project)->exclusive();
  auto status = scanned_status(**project);
  if (!status) return std::unexpected(std::move(status.error()));
  std::vector<const vossel_service::VosselStatusEntry*> changed;
  for (const auto& entry : status->entries)
    if (entry.status != vossel_service::VosselFileStatus::Unchanged &&
        entry.status != vossel_service::VosselFileStatus::Ignored)
      changed.push_back(&entry);
  // A copy without changes has nothing to lose; the server is asked only
  // then (the status's divergence may predate the server's last push). A
  // merge in progress is the sync's own to refuse or finish.
  if (changed.empty() || status->merge_in_progress) return std::vector<std::string>{};
  auto& provider = (*project)->provider();
  auto remote = with_sign_in_retry(**project, [&] { return run_to_end(provider.provider_branch_list_remote()); });
  if (!remote) return std::unexpected(std::move(remote.error()));
  auto branch = std::find_if(remote->begin(), remote->end(),
                             [&](const vossel::BranchEntry& b) { return b.id == status->branch_id; });
  if (branch == remote->end() || branch->latest.empty() || vossel::is_all_zero_revision(branch->latest) ||
      branch->latest == status->revision)
    return std::vector<std::string>{};
  auto diff = with_sign_in_retry(
      **project, [&] { return run_to_end(provider.provider_diff(status->revision, branch->latest)); });
  if (!diff) return std::unexpected(std::move(diff.error()));
  std::set<std::string> on_server;
  for (const auto& path : *diff) {
    on_server.insert(path.path);
    if (path.old_path) on_server.insert(*path.old_path);
  }
  std::vector<std::string> out;
  for (const auto* entry : changed)
    if (on_server.contains(entry->path) || (entry->old_path && on_server.contains(*entry->old_path)))
      out.push_back(entry->path);
  return out;
}

std::expected<operations::VosselOperations::SyncState, vcs::VcsError> BridgeOperations::sync_state(
    const operations::RepoHandle& handle, commands::OperationContext& context, bool force) {
  // With `force` the sync goes on over such files; the engine still refuses
  // to overwrite a changed file.
  if (!force) {
    auto both = changed_on_both_sides(handle);
    if (!both) return std::unexpected(std::move(both.error()));
    if (!both->empty()) return SyncState{SyncState::Kind::Conflicts, 0, std::move(*both)};
  }
  auto step = sync_step(handle, context);
  if (!step) return std::unexpected(std::move(step.error()));
  if (!step->conflicted.empty())
    return SyncState{SyncState::Kind::SyncedWithConflicts, step->conflicted.size(), std::move(step->conflicted)};
  if (!step->moved) return SyncState{SyncState::Kind::AlreadyCurrent, 0, {}};
  return SyncState{SyncState::Kind::Synced, 0, {}};
}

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
    change.status = static_cast<std::uint8_t>(entry.status);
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
    out.emplace(to.generic_string(), from.generic_string());
    out.emplace(from.generic_string(), to.generic_string());
  }
  return out;
}

}  // namespace tw2::vossel_bridge
