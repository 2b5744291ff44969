#include "tw2/operations/merge_or_rebase_operation.hpp"

#include <chrono>

#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/repository_sync.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::operations {

namespace pr = git_pull_results;
using git_service::SliceKind;
using nlohmann::ordered_json;

namespace {
git::PullStrategy pull_strategy_of(settings::PullMergeOperation op) {
  switch (op) {
    case settings::PullMergeOperation::merge: return git::PullStrategy::Merge;
    case settings::PullMergeOperation::rebase: return git::PullStrategy::Rebase;
    default: return git::PullStrategy::RebaseIfPossible;
  }
}

commands::OpenProject pull_scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

std::vector<std::string> listed(const std::set<std::string>& paths) { return {paths.begin(), paths.end()}; }

// Paths as git wrote them need not be UTF-8, and the reply must be JSON text.
std::vector<std::string> project_paths(const std::string& repo_id, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(vcs::join_with_slash(repo_id, git::utf8_lossy(p)));
  return out;
}
}  // namespace

std::expected<GitPullResult, vcs::VcsError> pull_git_project_step(git_service::GitRepoService& service,
                                                                  git::PullStrategy strategy,
                                                                  const std::optional<std::string>& commit_first,
                                                                  OperationContext& context) {
  const auto relay = projects::flow_progress_relay(flow_context_of(context));
  auto first = git_service::run_repository_sync(service, strategy, std::nullopt, relay);
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto* pulled = std::get_if<git_service::RepositoryPullResult>(&*first))
    return GitPullResult(pr::Pulled{std::move(pulled->report), std::nullopt});
  auto paths = listed(std::get<git_service::BlockedByLocalChanges>(*first).paths);
  if (!commit_first) return GitPullResult(pr::Overlapping{std::move(paths)});

  auto committed = projects::commit_first_step(service, paths, *commit_first, flow_context_of(context));
  if (!committed) return std::unexpected(std::move(committed.error()));
  auto second = git_service::run_repository_sync(service, strategy, std::nullopt, relay);
  if (!second) return GitPullResult(pr::FailedAfterCommit{std::move(second.error()), *committed});
  if (auto* pulled = std::get_if<git_service::RepositoryPullResult>(&*second))
    return GitPullResult(pr::Pulled{std::move(pulled->report), *committed});
  return GitPullResult(
      pr::StillOverlapping{listed(std::get<git_service::BlockedByLocalChanges>(*second).paths), *committed});
}

ordered_json pull_reply_from_result(const std::string& repo_id, const GitPullResult& result, bool conflicts) {
  ordered_json out;
  if (const auto* p = std::get_if<pr::Pulled>(&result)) {
    if (conflicts) {
      out["type"] = "mergeConflicts";
    } else {
      out["type"] = "success";
      out["submodules"] = commands::submodule_update_report_json(
          repo_id.empty() ? p->report : git::prefix_report_paths(p->report, repo_id));
    }
    if (p->committed_id) out["committedId"] = *p->committed_id;
  } else if (const auto* o = std::get_if<pr::Overlapping>(&result)) {
    out["type"] = "potentialConflicts";
    out["conflictingPaths"] = project_paths(repo_id, o->paths);
  } else if (const auto* s = std::get_if<pr::StillOverlapping>(&result)) {
    out["type"] = "stillOverlapping";
    out["paths"] = project_paths(repo_id, s->paths);
    out["committedId"] = s->committed_id;
  } else {
    const auto& f = std::get<pr::FailedAfterCommit>(result);
    out["type"] = "failedAfterCommit";
    // The commit stands whatever the text holds: a message that is not UTF-8
    // must not turn the reply carrying its id into an error.
    out["error"] = git::utf8_lossy(f.error.user_message());
    out["committedId"] = f.committed_id;
  }
  return out;
}

std::expected<ordered_json, std::string> merge_or_rebase_operation(const OperationEnv& env,
                                                                   const MergeOrRebaseArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  const auto strategy = pull_strategy_of(read_user_ini_setting(env.user_settings_dir));
  auto record = new_scoped_operation(pull_scope_of(*handle), handle->repo_id, "merge_or_rebase", "download", "Pull");
  record.cancelable = !handle->is_vossel();
  // The Vossel engine orders its own work, so a sync need not wait for the
  // project's other operations.
  record.exclusive = !handle->is_vossel();
  const auto started = std::chrono::steady_clock::now();
  if (args.window) record = with_operation_detail(std::move(record), *args.window);
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  const bool vossel = handle->is_vossel();

  if (vossel) {
    std::vector<std::string> conflicts;
    auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                           -> std::expected<nlohmann::ordered_json, CommandError> {
      auto ops = vossel_operations(env);
      if (!ops) return std::unexpected(CommandError(ops.error()));
      auto synced = (*ops)->sync(*handle, context);
      if (!synced) return std::unexpected(CommandError(std::move(synced.error())));
      for (auto slice : {SliceKind::History, SliceKind::Changes, SliceKind::Tree, SliceKind::PullState})
        publish_state_slice(env, handle->project_id, handle->repo_id, slice);
      conflicts = std::move(*synced);
      return nlohmann::ordered_json(nullptr);
    });
    vcs_analytics::SyncResult analytics;
    if (!result) analytics.error = result.error();
    else analytics.kind = conflicts.empty() ? "synced" : "syncedWithConflicts";
    if (auto event = vcs_analytics::vossel_pull_event(analytics, elapsed_ms())) record_analytics(env, *event);
    if (!result) return std::unexpected(result.error());
    ordered_json out;
    if (conflicts.empty()) {
      out["type"] = "success";
      out["submodules"] = commands::submodule_update_report_json({});
    } else {
      out["type"] = "mergeConflicts";
    }
    return out;
  }

  std::optional<GitPullResult> pulled;
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    auto step = pull_git_project_step(*handle->git, strategy, args.commit_first, context);
    if (!step) return std::unexpected(CommandError(std::move(step.error())));
    pulled = std::move(*step);
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) {
    record_analytics(env, vcs_analytics::operation_failed_event(false, "pull", result.error()));
    return std::unexpected(result.error());
  }
  bool conflicts = false;
  if (std::holds_alternative<pr::Pulled>(*pulled)) {
    // The pull step leaves the repository information as it was before a
    // conflicted merge; read it afresh (a failed read counts as no conflicts).
    (void)git_service::reload_state_after_head_change(*handle->git, {SliceKind::RepoInfo});
    if (auto info = git_service::read_repository_info_record(*handle->git)) conflicts = info->has_conflicts;
  }
  if (!std::holds_alternative<pr::Overlapping>(*pulled)) env.repos->reconcile_submodules_after_write(*handle);
  std::optional<vcs_analytics::Outcome> analytics;
  if (std::holds_alternative<pr::Pulled>(*pulled)) analytics = std::monostate{};
  else if (const auto* f = std::get_if<pr::FailedAfterCommit>(&*pulled))
    analytics = vcs_analytics::Failure{f->error.user_message()};
  if (analytics) {
    telemetry::Properties properties = telemetry::Properties::object();
    properties["duration_bucket"] = std::string(vcs_analytics::duration_bucket_label(elapsed_ms()));
    record_analytics(env, vcs_analytics::vcs_outcome_event(false, *analytics, "git_changes_pulled",
                                                           "vossel_changes_pulled", std::move(properties), "pull"));
  }
  return pull_reply_from_result(handle->repo_id, *pulled, conflicts);
}

}  // namespace tw2::operations
