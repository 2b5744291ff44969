// The commit command and its pre-commit step: the selection matched against
// the repository's changes (once more after a refresh when some selected
// path matched nothing), the commit run as the operation "Commit", the
// nested repositories reconciled and one analytics event.

#include <algorithm>

#include "commands_internal.hpp"
#include "tw2/commands/vcs/commit_paths.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/projects/flows/commit_first.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/ignore/suggestions.hpp"
#include "tw2/projects/flows/commit_paths.hpp"
#include "tw2/settings/project_settings.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using operations::CommandError;

std::expected<CommitPaths, CommandError> prepare_commit_paths(const VcsCommandEnv& env, const RepoHandle& handle,
                                                              const operations::CommitSelection& selection,
                                                              bool take_versions, bool with_repo_info) {
  if (!env.operations) return std::unexpected(CommandError(std::string(kNoOperationsText)));
  return operations::prepare_commit_paths(*env.operations, handle, selection, take_versions, with_repo_info);
}

namespace {

CommandResult commit_command(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(message, dispatch::read_string(a, "message"));
  TW2_VCS_ARG(selection, read_selection(a, "selection"));
  TW2_VCS_ARG(accept, dispatch::read_opt_string_list(a, "ignoreAccept"));
  TW2_VCS_ARG(decline, dispatch::read_opt_string_list(a, "ignoreDecline"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(take_versions, dispatch::read_opt_bool(a, "takeVersions"));
  const auto window = calling_window(a);
  return with_vcs_command_log("commit", [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto scoped = operations::scope_selection_to_repo(*selection, handle->repo_id);
    if (!scoped) return reply_error(scoped.error());
    auto paths = prepare_commit_paths(env, *handle, *scoped, take_versions->value_or(false), true);
    if (!paths) return reply_ipc_error(paths.error());
    if (paths->to_commit.empty())
      return reply_ipc_error(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::NothingToCommit{})));
    json left_out = prefix_repo_paths(paths->left_out, handle->repo_id);
    const std::string bucket(vcs_analytics::file_count_bucket_label(paths->to_commit.size()));
    const auto ignore_accept = accept->value_or(std::vector<std::string>{});
    const auto ignore_decline = decline->value_or(std::vector<std::string>{});

    auto record = scoped_record(*handle, "commit", "pencil", "Commit", window);
    operations::OperationBody body;
    if (handle->is_vossel()) {
      body = [&](OperationContext& context) -> std::expected<json, CommandError> {
        auto vossel = require_vossel(env);
        if (!vossel) return std::unexpected(CommandError(vossel.error()));
        operations::VosselCommitRequest request{*message, paths->to_commit, ignore_accept, ignore_decline,
                                                *take_versions};
        auto committed = (*vossel)->commit(*handle, request, context);
        if (!committed) return std::unexpected(CommandError(std::move(committed.error())));
        for (auto slice : {git_service::SliceKind::History, git_service::SliceKind::Changes,
                           git_service::SliceKind::Tree, git_service::SliceKind::PullState})
          operations::publish_state_slice(*env.operations, handle->project_id, "", slice);
        return json(nullptr);
      };
    } else {
      body = [&](OperationContext& context) -> std::expected<json, CommandError> {
        git_service::CommitRequest request;
        request.message = *message;
        request.paths = paths->to_commit;
        request.progress = projects::flow_progress_relay(operations::flow_context_of(context));
        request.accepted_ignore_ids = ignore_accept;
        request.declined_ignore_ids = ignore_decline;
        request.state_read_at = paths->state_read_at;
        auto committed = git_service::commit_changes_action(*handle->git, request);
        if (!committed) return std::unexpected(CommandError(std::move(committed.error())));
        return json(nullptr);
      };
    }
    auto result = run_operation(env, std::move(record), body);
    if (result && !handle->is_vossel()) env.projects->reconcile_submodules_after_write(*handle);
    vcs_analytics::Outcome outcome;
    if (!result) outcome = vcs_analytics::Failure{result.error()};
    auto properties = telemetry::Properties::object();
    properties["file_count_bucket"] = bucket;
    record_event(env, vcs_analytics::vcs_outcome_event(handle->is_vossel(), outcome, "git_changes_committed",
                                                       "vossel_changes_committed", std::move(properties), "commit"));
    if (!result) return reply_error(result.error());
    return json{{"leftOut", std::move(left_out)}};
  });
}

// Which built-in ignore rules would catch new files among the changes.
CommandResult commit_ignore_preflight(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  auto handle = resolve_project_repo(env, *project_id, *repo);
  if (!handle) return reply_plain_error(handle.error());
  std::vector<ignore::IgnoreCandidate> candidates;
  std::filesystem::path root;
  if (handle->is_vossel()) {
    auto files = env.vossel->changed_files(*handle);
    if (!files) return reply_display_error(files.error());
    for (auto& f : *files) candidates.push_back({std::move(f.path), f.size, f.is_new});
    auto project = env.projects->open_project(*project_id);
    if (!project) return reply_error(project.error());
    root = (*project)->root;
  } else {
    auto changes = git_service::read_state_slice_clone(*handle->git);
    if (!changes) return json::array();
    for (const auto& node : changes->tree.nodes) {
      if (node.kind != git::TreeNodeKind::File) continue;
      using K = git_service::NodeStatus;
      candidates.push_back({node.path, node.size.value_or(0), node.status == K::Added || node.status == K::Untracked});
    }
    root = handle->git->root();
  }
  auto declined = settings::load_project_settings(root / ".tw" / "project.ini").declined_ignore_rules;
  const std::vector<std::string> none;
  auto found = ignore::suggest_ignore_rules(root, candidates, declined ? *declined : none);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : found) out.push_back(ignore::to_json(s));
  return json::parse(out.dump());
}

}  // namespace

void install_commit_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "commit", env, commit_command);
  install(d, "commit_ignore_preflight", env, commit_ignore_preflight);
}

}  // namespace tw2::commands::vcs
