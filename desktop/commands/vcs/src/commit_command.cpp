// The commit command (its arguments read and its log records written around
// the operation body `operations::run_commit_command`), the pre-commit step
// as the sync command takes it, and the ignore preflight.

#include "commands_internal.hpp"
#include "tw2/commands/vcs/commit_paths.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/ignore/suggestions.hpp"
#include "tw2/operations/commit_operation.hpp"
#include "tw2/settings/project_settings.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using operations::CommandError;

// Gives callers outside this namespace's operations layer one entry that copes with an environment
// holding no operations: that case fails with kNoOperationsText before the pointer is
// dereferenced. Errors of the qualified call come back unchanged.
std::expected<CommitPaths, CommandError> prepare_commit_paths(const VcsCommandEnv& env, const RepoHandle& handle,
                                                              const operations::CommitSelection& selection,
                                                              bool take_versions, bool with_repo_info) {
  if (!env.operations) return std::unexpected(CommandError(std::string(kNoOperationsText)));
  return operations::prepare_commit_paths(*env.operations, handle, selection, take_versions, with_repo_info);
}

namespace {

CommandResult commit_command(const VcsCommandEnv& env, const CommandArgs& a) {
  // The reads return at the first argument that fails, so with several bad arguments the order
  // here decides which error the caller sees. They stand before with_vcs_command_log, so a
  // malformed request is answered without entering it.
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(message, dispatch::read_string(a, "message"));
  TW2_VCS_ARG(selection, read_selection(a, "selection"));
  TW2_VCS_ARG(accept, dispatch::read_opt_string_list(a, "ignoreAccept"));
  TW2_VCS_ARG(decline, dispatch::read_opt_string_list(a, "ignoreDecline"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(take_versions, dispatch::read_opt_bool(a, "takeVersions"));
  operations::CommitArgs args;
  args.project_id = *project_id;
  args.message = *message;
  args.selection = *selection;
  // A missing list and an empty one both reach the operation as an empty vector. An absent repo or
  // takeVersions, in contrast, is handed on as absent, with no default chosen here.
  args.ignore_accept = accept->value_or(std::vector<std::string>{});
  args.ignore_decline = decline->value_or(std::vector<std::string>{});
  args.repo = *repo;
  args.take_versions = *take_versions;
  args.window = calling_window(a);
  return with_vcs_command_log("commit", [&]() -> CommandResult {
    // Tested inside the logged body, so this refusal passes through with_vcs_command_log like a
    // failure of the commit itself.
    if (!env.operations) return reply_error(std::string(kNoOperationsText));
    auto left_out = operations::run_commit_command(*env.operations, args);
    if (!left_out) return reply_error(left_out.error());
    return json{{"leftOut", std::move(*left_out)}};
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
  // Both branches must fill candidates and root, because the settings lookup and the rule search
  // below are shared by the two back ends.
  if (handle->is_vossel()) {
    auto files = env.vossel->changed_files(*handle);
    if (!files) return reply_display_error(files.error());
    for (auto& f : *files) candidates.push_back({std::move(f.path), f.size, f.is_new});
    auto project = env.projects->open_project(*project_id);
    if (!project) return reply_error(project.error());
    root = (*project)->root;
  } else {
    auto changes = git_service::read_state_slice_clone(*handle->git);
    // Without a readable slice the answer is an empty array, the same reply as when no rule
    // matches. The Vossel branch replies with an error instead.
    if (!changes) return json::array();
    for (const auto& node : changes->tree.nodes) {
      if (node.kind != git::TreeNodeKind::File) continue;
      using K = git_service::NodeStatus;
      // Changed files that are not new are passed on too, with the flag false. An untracked file
      // of unknown size becomes {path, 0, true}.
      candidates.push_back({node.path, node.size.value_or(0), node.status == K::Added || node.status == K::Untracked});
    }
    root = handle->git->root();
  }
  auto declined = settings::load_project_settings(root / ".tw" / "project.ini").declined_ignore_rules;
  const std::vector<std::string> none;
  auto found = ignore::suggest_ignore_rules(root, candidates, declined ? *declined : none);
  // Created as an array explicitly, so that no suggestions gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : found) out.push_back(ignore::to_json(s));
  return out;
}

}  // namespace

void install_commit_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "commit", env, commit_command);
  install(d, "commit_ignore_preflight", env, commit_ignore_preflight);
}

}  // namespace tw2::commands::vcs
