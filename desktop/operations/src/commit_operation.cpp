#include "tw2/operations/commit_operation.hpp"

#include "tw2/git_service/actions/commit.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/projects/flows/commit_paths.hpp"

namespace tw2::operations {

using git_service::SliceKind;

std::expected<std::vector<std::string>, CommandError> resolve_commit_paths(const OperationEnv& env,
                                                                          const RepoHandle& handle,
                                                                          const CommitSelection& selection) {
  if (handle.is_vossel()) {
    auto vossel = vossel_operations(env);
    if (!vossel) return std::unexpected(CommandError(vossel.error()));
    return (*vossel)->resolve_commit_paths(handle, selection);
  }
  auto changes = projects::get_or_load_changes_state(*handle.git);
  if (!changes) return std::unexpected(CommandError(std::move(changes.error())));
  return projects::resolve_selection_paths(*changes, selection, {}, projects::SelectionMode::Plain).paths;
}

namespace {
commands::OpenProject scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

std::string error_text(const CommandError& error) { return command_error_to_ipc_error(error); }
}  // namespace

std::expected<void, std::string> run_commit_command(const OperationEnv& env, const CommitArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(error_text(handle.error()));
  auto scoped = scope_selection_to_repo(args.selection, handle->repo_id);
  if (!scoped) return std::unexpected(scoped.error());
  auto paths = resolve_commit_paths(env, *handle, *scoped);
  if (!paths) return std::unexpected(error_text(paths.error()));
  if (paths->empty()) return std::unexpected(error_text(vcs::VcsError(vcs::vcs_errors::NothingToCommit{})));
  const std::string bucket(vcs_analytics::file_count_bucket_label(paths->size()));

  auto record = new_scoped_operation(scope_of(*handle), handle->repo_id, "commit", "pencil", "Commit");
  record.cancelable = !handle->is_vossel();
  if (args.window) record = with_operation_detail(std::move(record), *args.window);

  OperationBody body;
  if (handle->is_vossel()) {
    body = [&](OperationContext& context) -> std::expected<nlohmann::json, CommandError> {
      auto vossel = vossel_operations(env);
      if (!vossel) return std::unexpected(CommandError(vossel.error()));
      VosselCommitRequest request{args.message, *paths, args.ignore_accept, args.ignore_decline, args.take_versions};
      auto committed = (*vossel)->commit(*handle, request, context);
      if (!committed) return std::unexpected(CommandError(std::move(committed.error())));
      for (auto slice : {SliceKind::History, SliceKind::Changes, SliceKind::Tree, SliceKind::PullState})
        publish_state_slice(env, handle->project_id, handle->repo_id, slice);
      return nlohmann::json(nullptr);
    };
  } else {
    body = [&](OperationContext& context) -> std::expected<nlohmann::json, CommandError> {
      git_service::CommitRequest request;
      request.message = args.message;
      request.paths = *paths;
      request.progress = projects::flow_progress_relay(flow_context_of(context));
      request.accepted_ignore_ids = args.ignore_accept;
      request.declined_ignore_ids = args.ignore_decline;
      auto committed = git_service::commit_changes_action(*handle->git, request);
      if (!committed) return std::unexpected(CommandError(std::move(committed.error())));
      return nlohmann::json(nullptr);
    };
  }
  auto result = env.registry->run(std::move(record), body);
  if (result && !handle->is_vossel()) env.repos->reconcile_submodules_after_write(*handle);

  vcs_analytics::Outcome outcome;
  if (!result) outcome = vcs_analytics::Failure{result.error()};
  auto properties = telemetry::Properties::object();
  properties["file_count_bucket"] = bucket;
  record_analytics(env, vcs_analytics::vcs_outcome_event(handle->is_vossel(), outcome, "git_changes_committed",
                                                         "vossel_changes_committed", std::move(properties), "commit"));
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace tw2::operations
