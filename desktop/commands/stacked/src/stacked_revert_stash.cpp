/*
 * Reverts, stashes and lists stashes across a project's root repository and its nested ones, each
 * named by an id that is its path from the root ("" for the root itself). The two writing commands
 * first turn every section into a plan of repository, paths and service, and write nothing until
 * all sections have passed. The plans then run inside one operation, and the first repository that
 * fails ends it, with the earlier ones left as done. The body's refresh hints go into a slot
 * declared outside it and are taken once the operation has returned, before the reply is built.
 * Listing starts no operation.
 */
#include <mutex>

#include "stacked_plans.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/stacked/stacked_commands.hpp"
#include "tw2/commands/stacked/stacked_outcome.hpp"
#include "tw2/commands/vcs/stash_paths.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git_service/action_helpers.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/git_service/actions/stash_actions.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/projects/flows/commit_paths.hpp"
#include "tw2/projects/flows/stacked_commit.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::stacked {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;
using operations::RepoHandle;

// The error side of a command's result is a JSON value, so a sentence travels as a JSON string.
std::unexpected<json> reply_text(std::string text) { return std::unexpected(json(std::move(text))); }


// Gives a step the operation's cancel token and a sender on its progress. No share of the bar is
// set aside per repository here, unlike in the stacked sync.
git_service::ActionContext action_of(OperationContext& context) {
  git_service::ActionContext action;
  action.cancel = context.token;
  action.progress = projects::flow_progress_relay(operations::flow_context_of(context)).sender;
  return action;
}

// The root of the project as the scope; Git only.
std::expected<RepoHandle, json> root_scope(const vcs::VcsCommandEnv& env, const std::string& project_id) {
  // No repository id means the root, whatever page the call came from.
  auto root = vcs::resolve_project_repo(env, project_id, std::nullopt);
  if (!root) return std::unexpected(json(stacked_error_text(root.error())));
  // Past this check the callers use the scope's git service without testing it again.
  if (auto git = vcs::require_git(*root); !git) return std::unexpected(json(git.error()));
  return std::move(*root);
}

// The resolved paths that are changes: a chosen path that matched none (which
// a commit still hands to git) has nothing to revert or stash.
std::vector<std::string> changed_only(const git_service::ChangesState& changes, std::vector<std::string> paths) {
  // With README.md changed and art/a.txt chosen, the lookup finds no node for art/a.txt and the
  // list comes back empty, so the repository later drops out of the plans.
  std::erase_if(paths, [&](const std::string& p) { return !git_service::arena_tree_lookup_path(changes.tree, p); });
  return paths;
}

// The selection's paths among the repository's changes with the submodule
// pointer changes it covers; with hidden versions less those the user did not see.
std::vector<std::string> revert_paths_for_selection(const git_service::ChangesState& changes,
                                                    const projects::CommitSelection& given, bool hide_versions) {
  // Resolved once up front, so that the path lookup, the pointer lookup and the hiding below all
  // work from the same filtered selection.
  const auto selection = projects::resolve_selection_filter(changes, given);
  auto paths = changed_only(
      changes, projects::resolve_selection_paths(changes, selection, {}, projects::SelectionMode::Plain).paths);
  // Pointer changes are collected from the whole tree first and narrowed to the selection
  // afterwards.
  std::vector<std::string> pointers;
  for (const auto& node : changes.tree.nodes)
    if (projects::submodule_entry_has_pointer_change(node)) pointers.push_back(node.path);
  const auto normalized = projects::normalize_selected_paths(changes, selection);
  auto covered = changed_only(changes, projects::filter_changed_paths_by_selection(pointers, normalized).first);
  // A pointer change may already be among the plain paths; it is added only when missing, so no
  // path is handed to the revert twice by this step.
  for (auto& p : covered)
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  // Runs last so that it also sees the pointer changes just added. It needs the selection to tell
  // a covered submodule from a chosen one: "all" of libs/mid keeps the new commit of deps/leaf,
  // while choosing libs/mid/deps/leaf resets it.
  return projects::drop_hidden_version_changes(changes, selection, std::move(paths), hide_versions);
}

// Plans every section, asks one question for all of them, then reverts within one operation. An
// error reply means a refusal, a cancel or a repository that failed as a whole; single files that
// could not be reverted come back in a successful reply's report.
CommandResult revert_repositories(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto sections = dispatch::read_repo_highlights(a, "sections");
  if (!sections) return std::unexpected(sections.error());
  auto skip = dispatch::read_opt_bool(a, "skipConfirm");
  if (!skip) return std::unexpected(skip.error());
  auto hide = dispatch::read_opt_bool(a, "hideVersions");
  if (!hide) return std::unexpected(hide.error());
  const std::optional<std::string> window = a.window.empty() ? std::nullopt : std::optional(a.window);
  return vcs::with_vcs_command_log("revert_repositories", [&]() -> CommandResult {
    auto scope = root_scope(env, *id);
    if (!scope) return std::unexpected(scope.error());
    // Held by a local until the body returns, so it spans the planning, the question, the writes
    // and the refresh.
    auto hold = projects::begin_state_event_deferral({env.context->emit, env.context->window_exists}, *id);
    // Filled by the validation from section to section, which is how a repository listed twice is
    // refused ("mid is listed twice.").
    std::set<std::string> seen;
    std::vector<StackedPlan> plans;
    for (const auto& section : *sections) {
      auto repo = validate_section_repo(env, *scope, section.repo, seen);
      if (!repo) return reply_text(repo.error());
      auto git = vcs::require_git(*repo);
      if (!git) return reply_text(git.error());
      auto changes = git_service::get_or_load_changes_state(**git);
      if (!changes) return reply_text(changes.error().display());
      // Paths arrive in the project's terms and are brought into the repository's own:
      // libs/mid/deps/leaf becomes deps/leaf in libs/mid.
      auto selection = scope_selection_to_repo(section.selection.selection, repo->repo_id);
      if (!selection) return reply_text(selection.error());
      // The filter travels beside the selection and has a place only in an "all" selection; a list
      // of chosen paths is left as it is. With filter "psd", a.psd is reverted and a changed
      // mid.txt keeps its edits.
      if (auto* all = std::get_if<projects::SelectionAll>(&*selection)) all->filter = section.selection.filter;
      plans.push_back({repo->repo_id, revert_paths_for_selection(*changes, *selection, hide->value_or(false)), *git});
    }
    // Must come before the question: the title and the choice between own and project paths depend
    // on how many repositories really have something to revert.
    std::erase_if(plans, [](const StackedPlan& p) { return p.paths.empty(); });
    // Nothing to revert is a success with an empty report; no question is asked and no operation
    // starts.
    if (plans.empty()) return commands::submodule_update_report_json({});

    if (!skip->value_or(false)) {
      std::vector<std::string> labels;
      std::vector<git_service::prompts::RevertSubmoduleEntry> rows;
      bool only_submodules = true;
      // One repository is asked about as its own revert would be, in its own
      // paths; rows of several repositories need the project's paths to tell
      // them apart.
      const bool single = plans.size() == 1;
      for (const auto& p : plans) {
        labels.push_back(repo_label(p.repo_id, scope->project_name));
        // The second value says whether this repository's paths are submodules and nothing else;
        // one repository with an ordinary file turns the flag off for the whole question.
        auto [found, all] = git_service::collect_submodule_revert_rows(*p.repo, p.paths);
        only_submodules = only_submodules && all;
        for (auto& r : found) {
          git_service::prompts::RevertSubmoduleEntry e{single ? r.path : tw2::vcs::join_with_slash(p.repo_id, r.path),
                                                        r.name, r.action, r.target};
          rows.push_back(std::move(e));
        }
      }
      git_service::prompts::RevertConfirm question;
      // Two plans for the root of project Game and for libs/mid give "Revert files in Game and
      // mid".
      question.title = single ? "Revert Files" : "Revert files in " + join_labels(labels);
      question.description = "This cannot be undone.";
      question.submodules = std::move(rows);
      question.only_submodules = only_submodules;
      // Asked before the operation is started. Any answer but Continue ends the command with the
      // cancelled text and no file touched.
      if (operations::ask_user(*scope, question, window) != commands::PromptResponse::Continue)
        return reply_text(tw2::vcs::VcsError(tw2::vcs::vcs_errors::Cancelled{}).display());
    }

    std::vector<std::string> ids;
    for (const auto& p : plans) ids.push_back(p.repo_id);
    auto record = vcs::scoped_record(*scope, "revert_repositories", "undo", "Revert Files", window);
    record.cancelable = true;
    git::SubmoduleUpdateReport combined;
    // Grows as repositories finish, so a later failure can say what was done: ". Already reverted:
    // libs/mid/deps/leaf."
    std::vector<std::string> done;
    StackedHintSlot hint_slot;
    auto ran = vcs::run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      const StackedBodyHints hints(hint_slot);
      // Deeper repositories come first, so a submodule is handled before the parent that contains
      // it, whatever order the sections had.
      for (const auto& p : processing_order(plans)) {
        auto reverted = git_service::revert_files_action(*p.repo, action_of(context), p.paths);
        if (!reverted)
          return std::unexpected(CommandError(stacked_step_error(p.repo_id, std::move(reverted.error()), done, "Already reverted")));
        // Files the action reports as failed do not stop the loop. Their paths get the
        // repository's prefix, since the report covers the whole project.
        for (const auto& f : *reverted) combined.failed.push_back({tw2::vcs::join_with_slash(p.repo_id, f.path), f.reason});
        done.push_back(p.repo_id);
      }
      return json(nullptr);
    });
    // Does not depend on success: a run that failed halfway may have changed earlier repositories,
    // and their state has to be refreshed too.
    if (auto hints = hint_slot.take(); hints && env.projects) {
      env.projects->reconcile_submodules_after_write(*scope);
      for (const auto& p : plans) {
        // A copy of the scope keeps the project's fields; the id and service are swapped for those
        // of the planned repository.
        operations::RepoHandle repo = *scope;
        repo.repo_id = p.repo_id;
        repo.git = p.repo;
        env.projects->refresh_scope_repos(repo, p.paths);
      }
      // concat_repo_ids keeps repeats, so after a success {"libs/mid", ""} is passed as
      // {"libs/mid", "", "libs/mid", ""}, and after a failure just once.
      refresh_after_stacked_write(env, *scope, concat_repo_ids(ids, ran ? ids : std::vector<std::string>{}), *hints);
    }
    if (!ran) return reply_text(ran.error());
    return commands::submodule_update_report_json(combined);
  });
}

// Stashes each section's changes under one shared message and replies with the ids that got a
// stash, deepest first, for example ["libs/mid", ""].
CommandResult stash_save_repositories(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto message = dispatch::read_opt_string(a, "message");
  if (!message) return std::unexpected(message.error());
  auto sections = dispatch::read_repo_selections(a, "sections");
  if (!sections) return std::unexpected(sections.error());
  const std::optional<std::string> window = a.window.empty() ? std::nullopt : std::optional(a.window);
  return vcs::with_vcs_command_log("stash_save_repositories", [&]() -> CommandResult {
    auto scope = root_scope(env, *id);
    if (!scope) return std::unexpected(scope.error());
    auto hold = projects::begin_state_event_deferral({env.context->emit, env.context->window_exists}, *id);
    std::set<std::string> seen;
    std::vector<StackedPlan> plans;
    std::optional<git_service::StashNothingReason> reason;  // the first repository's reason for stashing nothing
    for (const auto& section : *sections) {
      auto repo = validate_section_repo(env, *scope, section.repo, seen);
      if (!repo) return reply_text(repo.error());
      auto git = vcs::require_git(*repo);
      if (!git) return reply_text(git.error());
      auto changes = git_service::get_or_load_changes_state(**git);
      if (!changes) return reply_text(changes.error().display());
      auto selection = scope_selection_to_repo(section.selection, repo->repo_id);
      if (!selection) return reply_text(selection.error());
      // The error side is a reason, not a failure: a repository with nothing to stash is passed
      // over as long as another one has something.
      auto paths = vcs::stash_paths_for_selection(*selection, *changes);
      if (paths) {
        plans.push_back({repo->repo_id, std::move(*paths), *git});
        continue;
      }
      // Section order decides. A clean leaf before a mid that holds just a submodule change gives
      // "There is nothing to stash."; the other way round it is "Stashes cannot hold submodule
      // changes."
      if (!reason) reason = paths.error();
    }
    // Unlike a revert, having nothing to do is an error here. An empty list of sections leaves no
    // reason behind and falls back to the empty selection's message.
    if (plans.empty())
      return reply_text(std::string(
          git_service::stash_nothing_reason_message(reason.value_or(git_service::StashNothingReason::EmptySelection))));
    std::vector<std::string> ids;
    for (const auto& p : plans) ids.push_back(p.repo_id);
    auto record = vcs::scoped_record(*scope, "stash_save_repositories", "download", "Stash Changes", window);
    record.cancelable = false;
    std::vector<std::string> stashed;
    StackedHintSlot hint_slot;
    auto ran = vcs::run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      const StackedBodyHints hints(hint_slot);
      for (const auto& p : processing_order(plans)) {
        auto saved = git_service::stash_save_action(*p.repo, p.paths, *message, true, action_of(context));
        if (!saved)
          return std::unexpected(CommandError(stacked_step_error(p.repo_id, std::move(saved.error()), stashed, "Already stashed")));
        // A step can succeed without saving anything; such a repository is left out of the reply.
        if (std::holds_alternative<git_service::stash_save::Saved>(*saved)) stashed.push_back(p.repo_id);
      }
      return json(nullptr);
    });
    if (auto hints = hint_slot.take())
      refresh_after_stacked_write(env, *scope, concat_repo_ids(ids, ran ? ids : std::vector<std::string>{}), *hints);
    if (!ran) return reply_text(ran.error());
    return json(stashed);
  });
}

// Lists the root's stashes, then those of each registered nested repository. A failure in the root
// fails the command; one in a nested repository is logged and the rest is still listed.
CommandResult list_project_stashes(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto scope = root_scope(env, *id);
  if (!scope) return std::unexpected(scope.error());
  // Set up as an array so that a project without stashes replies [] and not null.
  ordered_json out = ordered_json::array();
  auto root = git_service::list_stashes(*scope->git);
  if (!root) return reply_text(root.error().display());
  for (const auto& s : *root) out.push_back({{"repo", ""}, {"stash", commands::stash_entry_json(s)}});
  // A read of the registry as it stands: listing builds, rebuilds and
  // publishes nothing.
  for (const auto& registered : env.projects->list_registered_repos(*id)) {
    // No stash log: no stashes, and no git run to find that out.
    std::error_code ec;
    // Git keeps the stash log under the git folder, which for a submodule usually lies outside its
    // working folder, hence the resolving. With an error code given, exists returns false instead
    // of throwing, so a path that cannot be examined counts as having no stashes.
    if (!std::filesystem::exists(git::resolve_git_dir(registered->workdir) / "logs" / "refs" / "stash", ec)) continue;
    auto skip = [&](const std::string& error) {
      logging::log(logging::Level::Warn, "app", "could not list the stashes of a submodule",
                   {{"repo", registered->id}, {"error", error}});
    };
    // Looks up by the id's raw bytes; the lossy form below is for the reply and might not match a
    // folder.
    auto repo = vcs::resolve_project_repo(env, *id, registered->id);
    if (!repo) {
      skip(stacked_error_text(repo.error()));
      continue;
    }
    auto git = vcs::require_git(*repo);
    if (!git) {
      skip(git.error());
      continue;
    }
    auto listed = git_service::list_stashes(**git);
    if (!listed) {
      skip(listed.error().display());
      continue;
    }
    // The id names a folder and may hold any bytes; the page gets it shown.
    const std::string shown = dispatch::lossy_text(registered->id);
    for (const auto& s : *listed) out.push_back({{"repo", shown}, {"stash", commands::stash_entry_json(s)}});
  }
  return out;
}

}  // namespace

// Each handler holds its own shared pointer, so the environment lives as long as the handlers do.
void install_stacked_revert_stash_commands(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("revert_repositories", [env](const CommandArgs& a) { return revert_repositories(*env, a); });
  d.set_body("stash_save_repositories", [env](const CommandArgs& a) { return stash_save_repositories(*env, a); });
  d.set_body("list_project_stashes", [env](const CommandArgs& a) { return list_project_stashes(*env, a); });
}

}  // namespace tw2::commands::stacked
