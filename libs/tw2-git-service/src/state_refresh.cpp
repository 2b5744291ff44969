#include "tw2/git_service/state_refresh.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/changes_refresh.hpp"
#include "tw2/git_service/file_tree_load.hpp"
#include "tw2/git_service/history_slices.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

std::optional<std::string> origin_url(const GitRepoService& service) {
  auto out = git::run_git_capture_stdout(service.provider(), service.root(), {"remote", "get-url", "origin"});
  if (!out) return std::nullopt;
  const std::string_view url = git::trim(*out);
  if (url.empty()) return std::nullopt;
  // The record is sent to the front end and written to the snapshot.
  return redact_remote_url(url);
}

RepoInfo repo_info_from_status(const GitRepoService& service, const git::WorkingCopyStatus& status) {
  RepoInfo info;
  info.remote_url = origin_url(service);
  info.has_remote = info.remote_url.has_value();
  info.current_branch = status.is_detached ? std::nullopt : status.branch;
  info.is_detached = status.is_detached;
  info.is_unborn = status.is_unborn;
  info.is_merging = status.is_merging;
  info.is_rebasing = status.is_rebasing;
  for (const auto& entry : status.entries) {
    if (entry.index_status.is(git::WorkingCopyFileStatus::Kind::Conflicted) ||
        entry.worktree_status.is(git::WorkingCopyFileStatus::Kind::Conflicted)) {
      info.has_conflicts = true;
      break;
    }
  }
  return info;
}

PullStateInfo compute_pull_state(const GitRepoService& service) {
  auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  return git::pull_state(service.provider(), service.root(), std::nullopt, status ? &*status : nullptr);
}

// Refreshes one slice; true when its stored value changed.
GitExpected<bool> refresh_slice(GitRepoService& service, SliceKind kind) {
  GitRepoState& state = service.state();
  const auto& handles = service.provider();
  switch (kind) {
    case SliceKind::History: {
      // The history view reloads its first page on the event.
      state.history.clear();
      if (auto timeline = refresh_timeline(service); !timeline) return std::unexpected(std::move(timeline.error()));
      return true;
    }
    case SliceKind::Changes: {
      auto status = git::get_status_single_flight(handles, service.root(), vcs::CancellationToken());
      if (!status) return std::unexpected(status.error());
      return refresh_changes(service, std::move(*status)).changed;
    }
    case SliceKind::Branches: {
      auto branches = git::list_git_branches(handles, service.root());
      if (!branches) return std::unexpected(branches.error());
      return state.branches.update_if_changed(std::move(*branches));
    }
    case SliceKind::Tree:
      return load_repository_file_tree(service, vcs::CancellationToken());
    case SliceKind::RepoInfo: {
      auto status = git::get_status_single_flight(handles, service.root(), vcs::CancellationToken());
      if (!status) return std::unexpected(status.error());
      return state.repo_info.update_if_changed(repo_info_from_status(service, *status));
    }
    case SliceKind::PullState:
      return state.pull_state.update_if_changed(compute_pull_state(service));
    case SliceKind::Sparse: {
      auto sparse = git::read_sparse_settings(handles, service.root());
      if (!sparse) return std::unexpected(sparse.error());
      return state.sparse.update_if_changed(SparseSettingsSlice{sparse->mode, std::move(sparse->patterns)});
    }
  }
  return false;
}

}  // namespace

ChangesState changes_state_from_status(const git::WorkingCopyStatus& status) {
  ChangesState changes;
  changes.branch = status.branch;
  changes.is_detached = status.is_detached;
  changes.is_merging = status.is_merging;
  changes.is_rebasing = status.is_rebasing;
  changes.head_commit = status.head_oid;
  changes.in_progress = status.in_progress;
  return changes;
}

GitExpected<void> reload_state_after_head_change(GitRepoService& service, std::span<const SliceKind> kinds) {
  std::vector<SliceKind> changed;
  GitExpected<void> result;
  for (SliceKind kind : kinds) {
    auto refreshed = refresh_slice(service, kind);
    if (!refreshed) {
      logging::log(logging::Level::Warn, "app", "reload_state_after_head_change: refresh failed",
                   {{"repo", service.root().string()}, {"error", refreshed.error().display()}});
      result = std::unexpected(refreshed.error());
      break;
    }
    if (*refreshed) changed.push_back(kind);
  }
  service.state().notify_listener(changed);
  if (result) service.state().loading.store(false, std::memory_order_release);
  return result;
}

GitExpected<void> reload_state_after_head_change(GitRepoService& service, std::initializer_list<SliceKind> kinds) {
  return reload_state_after_head_change(service, std::span<const SliceKind>(kinds.begin(), kinds.size()));
}

GitExpected<void> update_repo_info_from_status(GitRepoService& service, const git::WorkingCopyStatus& status) {
  if (service.state().repo_info.update_if_changed(repo_info_from_status(service, status))) {
    const SliceKind kinds[] = {SliceKind::RepoInfo};
    service.state().notify_listener(kinds);
  }
  return {};
}

git::GitExpected<void> ensure_changes_state_loaded(GitRepoService& service) {
  if (service.state().changes.is_loaded()) return {};
  auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  if (!status) return std::unexpected(std::move(status.error()));
  refresh_changes(service, std::move(*status));
  return {};
}

std::optional<RepoInfo> read_repository_info_record(const GitRepoService& service) {
  return service.state().repo_info.read();
}

std::optional<ChangesState> read_state_slice_clone(const GitRepoService& service) {
  return service.state().changes.read();
}

bool store_changes_slice(GitRepoService& service, ChangesState changes) {
  return service.state().changes.update_if_changed(std::move(changes));
}

bool replace_branches_if_changed(GitRepoService& service, std::vector<git::BranchInfo> branches) {
  return service.state().branches.update_if_changed(std::move(branches));
}

std::string read_viewed_ref(const GitRepoService& service) { return service.state().followed_branch_or_head(); }

}  // namespace tw2::git_service
