/*
 * Switches a repository to another branch, or sets its files to a chosen commit, for Git and
 * Vossel projects alike. Both entry points resolve the repository, do their checks and ask the
 * user before the long work starts, so no operation is registered while a question is open. The
 * change itself then runs as the body of a registry operation, whose JSON result is just null;
 * what the caller needs leaves the body through captured locals or is built afterwards. Follow-up
 * work such as reconciling submodules, publishing state slices and recording analytics happens
 * only once the operation has succeeded.
 */
#include "tw2/operations/checkout_operations.hpp"

#include <future>

#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/records/view_fields.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/branch_ops.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"
#include "tw2/git_service/actions/switch_branch.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/commit_first.hpp"

namespace tw2::operations {

using git_service::SliceKind;
using nlohmann::ordered_json;

namespace {
// Carries over only the id, name and kind; the other members keep their defaults, so the result
// serves to build an operation record and not as a full open project.
commands::OpenProject checkout_scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

// Has the same four keys in the same order as the Git answer built in checkout_branch_operation,
// so the caller reads one shape for both kinds of project. A key added there belongs here too.
ordered_json empty_switch_result() {
  ordered_json out;
  out["stashPopError"] = nullptr;
  out["stashConflict"] = nullptr;
  out["fastForwarded"] = nullptr;
  out["submodules"] = commands::submodule_update_report_json({});
  return out;
}

std::size_t changed_file_count(const git_service::ChangesState& changes) {
  std::size_t n = 0;
  // The root node has no parent and is skipped, and folders and submodules are not of kind File: a
  // root holding one folder with two changed files counts as 2.
  for (const auto& node : changes.tree.nodes)
    if (node.parent && node.kind == git::TreeNodeKind::File) ++n;
  return n;
}

// Git's switch also takes a name that only a remote has ("topic" for
// "origin/topic") and makes the local branch that tracks it.
bool is_switch_target(git_service::GitRepoService& service, const std::string& name) {
  // Without this, an empty name would equal an empty line in the listing below.
  if (name.empty()) return false;
  // The suffix makes git peel the name to a commit, so a tag or a commit id passes as well as a
  // local branch, while a name that leads to a blob or tree does not.
  if (git::ref_exists(service.provider(), service.root(), name + "^{commit}")) return true;
  // Compared as text, not handed to for-each-ref as a pattern: a name such as
  // "*" or "" would match every remote branch and pass for a target.
  auto remote = git::run_git_query_stdout(service.provider(), service.root(),
                                          {"for-each-ref", "--format=%(refname:lstrip=3)", "refs/remotes/"});
  // A failed listing counts as no match, and the caller then refuses the name.
  if (!remote) return false;
  // Each line is compared whole, with the remote's name already stripped:
  // "refs/remotes/origin/feature/x" is listed as "feature/x" and does not match "x". A last line
  // without a newline is still compared, since substr with npos takes the rest, and then the loop
  // ends.
  std::string_view rest = *remote;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::string ipc(vcs::VcsError e) { return command_error_to_ipc_error(CommandError(std::move(e))); }

std::expected<ordered_json, std::string> switch_vossel_branch(const OperationEnv& env, const RepoHandle& handle,
                                                              const CheckoutBranchArgs& args,
                                                              OperationRecord record) {
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    auto ops = vossel_operations(env);
    if (!ops) return std::unexpected(CommandError(ops.error()));
    auto& v = **ops;
    if (auto switched = v.branch_switch(handle, args.name, context); !switched)
      return std::unexpected(CommandError(std::move(switched.error())));
    // Done only after the switch succeeded and before the refreshes start; a refused switch leaves
    // the viewed branch as it was.
    v.clear_viewed_branch(handle);
    // The four reloads run in parallel and borrow `v` and `handle` by reference, so they must all
    // end before this body returns. That is why every result is collected before any is checked.
    // If several of the first three fail, the error reported is the first in the order working
    // state, disk moves, history.
    auto working = std::async(std::launch::async, [&] { return v.refresh_working_state(handle); });
    auto moves = std::async(std::launch::async, [&] { return v.process_disk_moves(handle); });
    auto history = std::async(std::launch::async, [&] { return v.refresh_history(handle); });
    auto branches = std::async(std::launch::async, [&] { return v.load_branches(handle); });
    auto results = std::array{working.get(), moves.get(), history.get()};
    auto listed = branches.get();
    for (auto& r : results)
      if (!r) return std::unexpected(CommandError(std::move(r.error())));
    // A failed branch list is only logged and does not fail the operation, unlike the three
    // reloads above.
    if (!listed)
      logging::log(logging::Level::Warn, "app", "vossel: load_branches after branch op failed",
                   {{"error", listed.error().display()}});
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) return std::unexpected(result.error());
  for (auto slice : {SliceKind::Changes, SliceKind::History, SliceKind::Tree, SliceKind::PullState, SliceKind::Branches})
    publish_state_slice(env, handle.project_id, handle.repo_id, slice);
  record_analytics(env, vcs_analytics::branch_switched_event(true));
  return empty_switch_result();
}
}  // namespace

std::expected<ordered_json, std::string> checkout_branch_operation(const OperationEnv& env,
                                                                   const CheckoutBranchArgs& args) {
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  auto record = new_scoped_operation(checkout_scope_of(*handle), handle->repo_id, "checkout_branch", "gitBranch",
                                     "Switch Branch");
  if (args.window) record = with_operation_detail(std::move(record), *args.window);
  if (handle->is_vossel()) return switch_vossel_branch(env, *handle, args, std::move(record));

  auto& service = *handle->git;
  service.state().set_followed_branch(std::nullopt);
  // Refused before the repository record and the changes are read below.
  if (service.state().loading.load()) return std::unexpected(ipc(vcs::vcs_errors::StateNotReady{}));
  // A merge is reported ahead of a rebase if both are set. When no record is available, both
  // checks are skipped.
  if (auto info = git_service::read_repository_info_record(service)) {
    if (info->is_merging) return std::unexpected(ipc(vcs::vcs_errors::MergeInProgress{}));
    if (info->is_rebasing) return std::unexpected(ipc(vcs::vcs_errors::RebaseInProgress{}));
  }
  // A name that is no branch and no commit is refused before the user is asked
  // about changed files or anything is stashed for a switch that cannot happen.
  if (!is_switch_target(service, args.name))
    return std::unexpected("There is no branch " + args.name + ".");
  // The count comes from the loaded changes when there are any, otherwise from a fresh status
  // query. Both ways leave submodules out, so a repository where only a submodule moved counts 0
  // and raises no question.
  std::size_t changed = 0;
  if (auto changes = git_service::read_state_slice_clone(service)) {
    changed = changed_file_count(*changes);
  } else {
    auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
    if (!status) return std::unexpected(ipc(std::move(status.error())));
    for (const auto& e : status->entries)
      if (!e.submodule_state) ++changed;
  }
  bool bring_changes = false;
  if (changed > 0) {
    commands::prompts::DirtyWorkingCopy prompt{"Switch branch", "You have changed files. What should happen with them?",
                                               changed, "gitBranch"};
    const auto answer = ask_user(*handle, prompt, args.window);
    // Abort ends the command with a Cancelled error, whereas declining in
    // checkout_commit_operation is a plain false.
    if (answer == commands::PromptResponse::Abort) return std::unexpected(ipc(vcs::vcs_errors::Cancelled{}));
    bring_changes = answer == commands::PromptResponse::BringChanges;
  }
  record.cancelable = true;

  // Lives outside the body because the body can only return JSON. It is filled before the body's
  // one successful return, so it may be dereferenced once `result` has been checked.
  std::optional<git_service::BranchSwitchOutcome> outcome;
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    auto switched = git_service::switch_branch_action(service, projects::flow_progress_relay(flow_context_of(context)),
                                                      args.name, bring_changes);
    if (!switched) return std::unexpected(CommandError(std::move(switched.error())));
    outcome = std::move(*switched);
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) return std::unexpected(result.error());
  env.repos->reconcile_submodules_after_write(*handle);
  record_analytics(env, vcs_analytics::branch_switched_event(false));

  // Empty for the root repository. For a nested one, the conflict paths and the submodule report
  // are qualified with it, so that they read relative to the project.
  const std::string& prefix = handle->repo_id;
  ordered_json out;
  // The switch has happened: a text that is not UTF-8 must not turn its answer into an error.
  out["stashPopError"] =
      outcome->restore_warning ? ordered_json(dispatch::lossy_text(*outcome->restore_warning)) : ordered_json(nullptr);
  std::optional<commands::StashConflictInfo> conflict;
  if (outcome->stash_conflicts)
    conflict = commands::StashConflictInfo{outcome->stash_conflicts->branch,
                                           qualify_repo_paths(prefix, outcome->stash_conflicts->paths)};
  out["stashConflict"] = commands::stash_conflict_json(conflict);
  if (outcome->fast_forward) {
    ordered_json ff;
    ff["branch"] = dispatch::lossy_text(outcome->fast_forward->branch);
    ff["commits"] = outcome->fast_forward->commits;
    out["fastForwarded"] = std::move(ff);
  } else {
    out["fastForwarded"] = nullptr;
  }
  out["submodules"] = commands::submodule_update_report_json(
      prefix.empty() ? outcome->submodules : git::prefix_report_paths(outcome->submodules, prefix));
  return out;
}

// For a Vossel project with no pull hint, 3 unpushed revisions and changed files, the text is the
// "to this revision." sentence, then "3 unpushed revisions after it will be removed from this
// branch.", then "All your changed files will be lost.", with a blank line between each. A count
// of 0 adds nothing.
std::string checkout_commit_description(bool vossel, bool pull_hint, std::uint64_t unpushed, bool has_changes) {
  std::string out = vossel ? "This will set all files in your project to this revision."
                           : "This will set all files in your project to this commit.";
  if (pull_hint) out += " You can go back to the latest state by pulling from the remote.";
  if (unpushed == 1)
    out += "\n\n1 unpushed revision after it will be removed from this branch.";
  else if (unpushed > 1)
    out += "\n\n" + std::to_string(unpushed) + " unpushed revisions after it will be removed from this branch.";
  if (has_changes) out += "\n\nAll your changed files will be lost.";
  return out;
}

std::expected<bool, std::string> checkout_commit_operation(const OperationEnv& env, const CheckoutCommitArgs& args) {
  const bool skip = args.skip_confirm.value_or(false);
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  const bool vossel = handle->is_vossel();

  // Skipping the confirmation also skips the inspection that feeds its text, so errors from
  // reading the changes can arise only when the user is to be asked.
  if (!skip) {
    // Git keeps the first and last defaults, the pull hint and 0 unpushed, and looks up only
    // whether files changed; Vossel overwrites all three from its inspection.
    bool pull_hint = true, has_changes = false;
    std::uint64_t unpushed = 0;
    if (vossel) {
      auto ops = vossel_operations(env);
      if (!ops) return std::unexpected(ops.error());
      // The inspection runs before any operation is registered, so it gets a context of its own,
      // with a fresh token and no progress.
      auto detached = detached_operation_context(args.window.value_or(""));
      auto inspection = (*ops)->inspect_checkout(*handle, args.commit_id, detached);
      if (!inspection) return std::unexpected(ipc(std::move(inspection.error())));
      pull_hint = inspection->pull_hint;
      unpushed = inspection->unpushed_after;
      has_changes = inspection->has_changes;
    } else {
      auto changes = projects::get_or_load_changes_state(*handle->git);
      if (!changes) return std::unexpected(ipc(std::move(changes.error())));
      has_changes = changed_file_count(*changes) > 0;
    }
    commands::prompts::Confirm prompt{vossel ? "Checkout Revision" : "Checkout Commit",
                                      checkout_commit_description(vossel, pull_hint, unpushed, has_changes),
                                      has_changes ? "Continue and Discard Changes" : "Continue"};
    // Any answer but Continue gives false, not an error, with nothing registered or changed yet.
    if (ask_user(*handle, prompt, args.window) != commands::PromptResponse::Continue) return false;
  }

  auto record = new_scoped_operation(checkout_scope_of(*handle), handle->repo_id, "checkout_commit", "checkout",
                                     "Checkout");
  // Only the Git checkout can be cancelled; a Vossel reset runs to its end.
  record.cancelable = !vossel;
  if (args.window) record = with_operation_detail(std::move(record), *args.window);
  bool answer = false;
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    if (vossel) {
      auto ops = vossel_operations(env);
      if (!ops) return std::unexpected(CommandError(ops.error()));
      auto reset = (*ops)->branch_reset(*handle, args.commit_id, context);
      if (!reset) return std::unexpected(CommandError(std::move(reset.error())));
      // The reset can succeed and still answer false, which is passed on to the caller; a Git
      // checkout that succeeds is always true.
      answer = *reset;
      return nlohmann::ordered_json(nullptr);
    }
    auto checked = git_service::checkout_commit_action(*handle->git, args.commit_id,
                                                       projects::flow_progress_relay(flow_context_of(context)));
    if (!checked) return std::unexpected(CommandError(std::move(checked.error())));
    answer = true;
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) return std::unexpected(result.error());
  if (!vossel) env.repos->reconcile_submodules_after_write(*handle);
  return answer;
}

}  // namespace tw2::operations
