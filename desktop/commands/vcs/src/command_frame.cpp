#include "tw2/commands/vcs/command_frame.hpp"

#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using operations::CommandError;

std::unexpected<json> reply_error(std::string text) { return std::unexpected(json(std::move(text))); }

std::unexpected<json> reply_ipc_error(const CommandError& error) {
  return std::unexpected(json(operations::command_error_to_ipc_error(error)));
}

std::unexpected<json> reply_plain_error(const CommandError& error) {
  if (const auto* v = std::get_if<tw2::vcs::VcsError>(&error)) return std::unexpected(json(v->display()));
  return std::unexpected(json(std::get<std::string>(error)));
}

std::unexpected<json> reply_display_error(const tw2::vcs::VcsError& error) {
  return std::unexpected(json(error.display()));
}

CommandResult with_vcs_command_log(std::string_view command, const std::function<CommandResult()>& work) {
  return with_command_log(command, work);
}

std::expected<RepoHandle, CommandError> resolve_project_repo(const VcsCommandEnv& env, const std::string& project_id,
                                                             const std::optional<std::string>& repo) {
  return env.projects->resolve_project_repo(project_id, repo);
}

std::expected<std::pair<RepoHandle, std::string>, CommandError> resolve_repo_for_path(const VcsCommandEnv& env,
                                                                                      const std::string& project_id,
                                                                                      const std::string& path) {
  return env.projects->resolve_repo_for_path(project_id, path);
}

std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> require_git(const RepoHandle& handle) {
  if (handle.is_vossel() || !handle.git) return std::unexpected(std::string(kGitOnlyText));
  return handle.git;
}

std::expected<std::shared_ptr<operations::VosselOperations>, std::string> require_vossel(const VcsCommandEnv& env) {
  auto side = env.vossel ? env.vossel->operations() : nullptr;
  if (!side) return std::unexpected(std::string(vossel_unavailable_text));
  return side;
}

OperationRecord scoped_record(const RepoHandle& handle, std::string kind, std::string icon, std::string title,
                              const std::optional<std::string>& window) {
  OpenProject scope;
  scope.id = handle.project_id;
  scope.name = handle.project_name;
  scope.kind = handle.kind;
  auto record = operations::new_scoped_operation(scope, handle.repo_id, std::move(kind), std::move(icon),
                                                 std::move(title));
  // Left not cancelable: only the command knows whether its work stops on a
  // cancel, and a cancel that is announced but not honoured misreports it.
  if (window) record = operations::with_operation_detail(std::move(record), *window);
  return record;
}

std::expected<nlohmann::ordered_json, std::string> run_operation(const VcsCommandEnv& env, OperationRecord record,
                                               const operations::OperationBody& body) {
  if (!env.operations || !env.operations->registry) return std::unexpected(std::string(kNoOperationsText));
  return env.operations->registry->run(std::move(record), body);
}

void try_send_progress_text(OperationContext& context, std::string text) {
  tw2::vcs::try_send_progress(context.progress, tw2::vcs::progress_updates::Message{std::move(text)});
}

void record_event(const VcsCommandEnv& env, const vcs_analytics::VcsAnalyticsEvent& event) {
  if (env.operations) operations::record_analytics(*env.operations, event);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string join_with_slash(std::string_view first, std::string_view second) {
  return tw2::vcs::join_with_slash(first, second);
}

std::expected<std::string, std::string> relative_to_repo(const std::string& repo_id, const std::string& path) {
  return operations::repo_relative_path(repo_id, path);
}

dispatch::ArgResult<operations::CommitSelection> read_selection(const CommandArgs& args, std::string_view key) {
  auto s = dispatch::read_commit_selection(args, key);
  if (!s) return std::unexpected(s.error());
  if (s->mode == dispatch::CommitSelection::Mode::All) return operations::SelectionAll{std::move(s->paths)};
  return operations::SelectionPaths{std::move(s->paths)};
}

operations::CommitSelection selection_of(const dispatch::HighlightSelection& highlight) {
  if (highlight.selection.mode == dispatch::CommitSelection::Mode::All)
    return operations::SelectionAll{highlight.selection.paths, highlight.filter};
  return operations::SelectionPaths{highlight.selection.paths};
}

dispatch::ArgResult<operations::CommitSelection> read_filtered_selection(const CommandArgs& args, std::string_view key) {
  auto s = dispatch::read_highlight_selection(args, key);
  if (!s) return std::unexpected(s.error());
  return selection_of(*s);
}

}  // namespace tw2::commands::vcs
