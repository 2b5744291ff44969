// The commands that put files of the working copy back or move it to other
// commits: revert files, restore a commit's files, undo commits and check
// out a commit. The operation bodies do the work; these bodies read the
// arguments, keep the command log and reply.

#include "commands_internal.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/operations/checkout_operations.hpp"
#include "tw2/operations/restore_operation.hpp"
#include "tw2/operations/revert_operation.hpp"
#include "tw2/operations/undo_operation.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The command answers with one reply after the operation ends. The options that were not sent stay
// unset and are passed on that way, so the operation decides what a missing value means.
CommandResult revert_files(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(selection, read_filtered_selection(a, "selection"));
  TW2_VCS_ARG(skip_confirm, dispatch::read_opt_bool(a, "skipConfirm"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  TW2_VCS_ARG(hide_versions, dispatch::read_opt_bool(a, "hideVersions"));
  const auto window = calling_window(a);
  return with_vcs_command_log("revert_files", [&]() -> CommandResult {
    operations::RevertFilesArgs args{*project_id, *selection, *skip_confirm, *repo, *hide_versions, window};
    auto report = operations::revert_files_operation(*env.operations, args);
    if (!report) return reply_error(report.error());
    // A report that lists failures is still a successful reply: the failures travel inside it, and
    // the error branch above is taken just when the operation as a whole failed.
    return submodule_update_report_json(*report);
  });
}

CommandResult restore_commit_files(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(commit, dispatch::read_string(a, "commitId"));
  TW2_VCS_ARG(selection, read_selection(a, "selection"));
  TW2_VCS_ARG(mode, dispatch::read_restore_mode(a, "mode"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  return with_vcs_command_log("restore_commit_files", [&]() -> CommandResult {
    // An id with a leading dash, such as "-f", could be read as an option on a git command line,
    // so it is refused before the operation starts. The empty test has to come first because
    // front() on an empty string is undefined; an empty id passes this check and goes on to the
    // operation.
    if (!commit->empty() && commit->front() == '-') return reply_error("invalid commit: " + *commit);
    // The mode turns into text here, and the Git hook set up by make_vcs_command_env compares it
    // with exactly "keepOriginal". A different spelling on either side would silently select
    // overwriting.
    operations::RestoreCommitFilesArgs args{*project_id, *commit, *selection,
                                            *mode == dispatch::RestoreMode::KeepOriginal ? "keepOriginal" : "overwrite",
                                            *repo, window};
    auto counts = operations::restore_commit_files_operation(*env.operations, args);
    if (!counts) return reply_error(counts.error());
    // The pair is read by position. For Git the hook fills it as restored, then skipped, so 3
    // files put back and 1 left alone arrive as {3, 1}.
    return dispatch::to_ordered_json(dispatch::RestoreCounts{counts->first, counts->second});
  });
}

// True when at least one id is empty or starts with a dash: {"a1b2", "-f"} gives true, {"a1b2"}
// gives false. An empty list also gives false, so a caller that needs at least one id must test
// for that itself. The empty test guards front().
bool any_option_like(const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty() || id.front() == '-'; });
}

CommandResult undo_commits(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(ids, dispatch::read_string_list(a, "commitIds"));
  TW2_VCS_ARG(skip_confirm, dispatch::read_opt_bool(a, "skipConfirm"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  return with_vcs_command_log("undo_commits", [&]() -> CommandResult {
    // One bad id refuses the whole request before the operation is called, so the good ids beside
    // it are not undone either.
    if (any_option_like(*ids)) return reply_error("invalid commit id");
    operations::UndoCommitsArgs args{*project_id, *ids, *skip_confirm, *repo, window};
    auto done = operations::undo_commits_operation(*env.operations, args);
    if (!done) return reply_error(done.error());
    return json(*done);
  });
}

CommandResult checkout_commit(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(id, dispatch::read_string(a, "commitId"));
  TW2_VCS_ARG(skip_confirm, dispatch::read_opt_bool(a, "skipConfirm"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  return with_vcs_command_log("checkout_commit", [&]() -> CommandResult {
    // The single id is wrapped in a list to share the rule of undo_commits, which means an empty
    // id is refused here too.
    if (any_option_like({*id})) return reply_error("invalid commit id");
    operations::CheckoutCommitArgs args{*project_id, *id, *skip_confirm, *repo, window};
    auto done = operations::checkout_commit_operation(*env.operations, args);
    if (!done) return reply_error(done.error());
    return json(*done);
  });
}

}  // namespace

// The names given here are the ones callers use. Each body repeats its name as a separate literal
// for the command log, so a rename has to change both.
void install_restore_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "revert_files", env, revert_files);
  install(d, "restore_commit_files", env, restore_commit_files);
  install(d, "undo_commits", env, undo_commits);
  install(d, "checkout_commit", env, checkout_commit);
}

}  // namespace tw2::commands::vcs
