/*
 * Builds the environment that the version-control commands share and registers the command groups
 * with the dispatcher. The environment joins the project list, the Vossel side and a set of hooks
 * through which operation bodies reach Git actions, state publication, lock settings and telemetry
 * without calling them directly. A Git restore or revert thus runs from the command to its
 * operation and through a hook into git_service, and its result is reshaped on the way back. The
 * remaining functions are small lookups and conversions on that environment and on command
 * arguments.
 */
#include "tw2/commands/vcs/vcs_commands.hpp"

#include "commands_internal.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git_service/actions/restore_from_commit.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/operations/helpers.hpp"
#include "tw2/telemetry/telemetry.hpp"

namespace tw2::commands::vcs {

namespace {

// Carries the running operation's cancel token and progress into a Git action, so that cancelling
// the operation reaches the action. Without a label the origin keeps its default.
git_service::ActionContext action_context_of(const OperationContext& context) {
  git_service::ActionContext action;
  action.cancel = context.token;
  action.progress = projects::flow_progress_relay(operations::flow_context_of(context)).sender;
  if (context.label) action.origin = *context.label;
  return action;
}

}  // namespace

std::shared_ptr<VcsCommandEnv> make_vcs_command_env(CommandContext& context,
                                                    std::shared_ptr<operations::OperationRegistry> registry,
                                                    std::shared_ptr<VosselCommandSide> vossel) {
  auto env = std::make_shared<VcsCommandEnv>();
  // A null argument leaves the Vossel side that VcsCommandEnv starts with. This has to be settled
  // before operations() is called on it below.
  if (vossel) env->vossel = std::move(vossel);
  // Just the address is kept, so the context must outlive the environment.
  env->context = &context;
  git_service::AppEventSink app{context.emit, context.window_exists};
  env->projects = std::make_shared<VcsProjects>(context.registry, app, context.spawn);
  auto ops = std::make_shared<operations::OperationEnv>();
  ops->data_dir = context.data_dir;
  ops->user_settings_dir = context.data_dir;
  ops->registry = std::move(registry);
  // Commands and operations hold the same VcsProjects object, so both work on the same set of
  // projects.
  ops->repos = env->projects;
  ops->vossel = env->vossel->operations();
  // The sink is captured by value because the hook runs long after this function has returned.
  // Note that the slice moves from last to first place in the call.
  ops->publish_slice = [app](const std::string& project_id, const std::string& repo_id, git_service::SliceKind slice) {
    git_service::publish_vcs_state_slice(app, slice, project_id, repo_id);
  };
  // A local copy lets the closure hold its own database handle instead of a reference to the
  // context.
  auto db = context.db;
  ops->keep_locks = [db](const std::string& project_id) {
    return operations::resolve_keep_locks(db.get(), project_id, std::nullopt);
  };
  // The context parameter is that of the running operation and hides the CommandContext of the
  // enclosing function. Any mode other than "keepOriginal" overwrites.
  ops->git_restore_commit_files = [](git_service::GitRepoService& service, const std::string& commit,
                                     const std::vector<std::string>& paths, const std::string& mode,
                                     OperationContext& context)
      -> std::expected<std::pair<std::uint64_t, std::uint64_t>, tw2::vcs::VcsError> {
    auto restored = git_service::restore_files_from_commit(service, action_context_of(context), commit, paths,
                                                           mode == "keepOriginal");
    if (!restored) return std::unexpected(std::move(restored.error()));
    return std::pair{restored->restored, restored->skipped};
  };
  ops->git_revert_files = [](git_service::GitRepoService& service, const std::vector<std::string>& paths,
                             OperationContext& context) -> std::expected<git::SubmoduleUpdateReport, tw2::vcs::VcsError> {
    auto reverted = git_service::revert_files_action(service, action_context_of(context), paths);
    if (!reverted) return std::unexpected(std::move(reverted.error()));
    git::SubmoduleUpdateReport report;
    // Single failures do not make the hook fail: two of them give a report with two failed
    // entries, returned as a success.
    for (auto& failure : *reverted) report.failed.push_back({failure.path, failure.reason});
    return report;
  };
  auto telemetry_client = context.telemetry;
  ops->analytics = [telemetry_client](const vcs_analytics::VcsAnalyticsEvent& event) {
    telemetry::capture_telemetry_event(telemetry_client, event.name, event.properties);
  };
  // The pointer is moved away here, so further hooks must be assigned above this line.
  env->operations = std::move(ops);
  return env;
}

git::PullStrategy user_pull_strategy(const VcsCommandEnv& env) {
  // The setting is asked for at each call instead of being stored in the environment. A value
  // other than merge or rebase falls to the default branch.
  switch (operations::read_user_ini_setting(env.operations->user_settings_dir)) {
    case settings::PullMergeOperation::merge: return git::PullStrategy::Merge;
    case settings::PullMergeOperation::rebase: return git::PullStrategy::Rebase;
    default: return git::PullStrategy::RebaseIfPossible;
  }
}

// Gives one result per input path, in the same order and with duplicates kept. The text conversion
// is lossy, so a result may differ from the name on disk and suits replies better than file
// access.
std::vector<std::string> prefix_repo_paths(const std::vector<std::string>& paths, const std::string& repo_id) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(join_with_slash(repo_id, dispatch::lossy_text(p)));
  return out;
}

std::optional<std::string> calling_window(const CommandArgs& args) {
  if (args.window.empty()) return std::nullopt;
  return args.window;
}

// An unknown project and an unknown repository both give no text. The lookups use find, so asking
// never adds an entry.
std::optional<std::string> fetch_status_text(const VcsCommandEnv& env, const std::string& project_id,
                                             const std::string& repo_id) {
  std::lock_guard lock(env.fetch_status->mutex);
  auto p = env.fetch_status->projects.find(project_id);
  if (p == env.fetch_status->projects.end()) return std::nullopt;
  auto r = p->second.find(repo_id);
  if (r == p->second.end()) return std::nullopt;
  // The text is copied into the return value before the lock is released, so a concurrent update
  // cannot change it midway.
  return r->second.error;
}

// Each group receives the same shared environment, so state such as the fetch status is common to
// them all.
void install_vcs_commands(dispatch::Dispatcher& d, std::shared_ptr<VcsCommandEnv> env) {
  install_commit_commands(d, env);
  install_remote_commands(d, env);
  install_file_content_commands(d, env);
  install_diff_content_commands(d, env);
  install_stash_commands(d, env);
  install_tag_commands(d, env);
  install_commit_info_commands(d, env);
  install_restore_commands(d, env);
  install_history_action_commands(d, env);
  install_file_history_commands(d, env);
  install_conflict_commands(d, env);
  install_lock_commands(d, env);
}

}  // namespace tw2::commands::vcs
