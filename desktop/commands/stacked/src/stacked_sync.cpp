/*
 * Commits the selected changes of a scope repository and those nested in it, then pulls and pushes
 * them, as one cancellable operation. Nested repositories go first, deepest first, each committed
 * and then synced; the scope follows with a fetch, its commit and its own sync. The body shares
 * the outcome and the lists of committed and pushed ids with the code around it. A repository that
 * fails or conflicts is written into that outcome while the body itself returns normally, so the
 * reply still names the work already done and the refresh still runs.
 */
#include <algorithm>
#include <chrono>

#include "stacked_plans.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/stacked/stacked_commands.hpp"
#include "tw2/commands/stacked/stacked_outcome.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/actions/commit_sync.hpp"
#include "tw2/git_service/actions/push_fetch.hpp"
#include "tw2/git_service/actions/repository_sync.hpp"
#include "tw2/git_service/actions/take_side.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/operations/helpers.hpp"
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

// For refusals before the operation and for an operation that itself ends in an error; a
// repository's failure within it goes into the outcome instead.
std::unexpected<json> sync_fail(std::string text) { return std::unexpected(json(std::move(text))); }


// Maps the user's pull setting to a strategy; any value other than merge or rebase means rebasing
// where possible.
git::PullStrategy pull_preference(const vcs::VcsCommandEnv& env) {
  switch (operations::read_user_ini_setting(env.operations->user_settings_dir)) {
    case settings::PullMergeOperation::merge: return git::PullStrategy::Merge;
    case settings::PullMergeOperation::rebase: return git::PullStrategy::Rebase;
    default: return git::PullStrategy::RebaseIfPossible;
  }
}

// Sorts deeper ids first and equal depths by their bytes. The root "" has depth 0, "libs/mid" 2
// and "libs/mid/deps/leaf" 4, so a submodule comes before the repository that contains it. Two ids
// tie only when they are equal, which the removal of duplicates in the sync relies on.
bool sync_repo_order(const std::string& a, const std::string& b) {
  auto depth = [](const std::string& id) {
    // Without the special case the root would count as depth 1, level with a top-level submodule,
    // and "" would then sort before it.
    return id.empty() ? std::size_t{0} : static_cast<std::size_t>(std::count(id.begin(), id.end(), '/')) + 1;
  };
  if (depth(a) != depth(b)) return depth(a) > depth(b);
  return a < b;
}

// What the server has now, so that the scope's sync can pull before its
// commit; a repository without a remote has nothing to fetch. The fetch
// reports no progress of its own: the bar belongs to the sync after it.
git::GitExpected<void> fetch_first(git_service::GitRepoService& service, const tw2::vcs::CancellationToken& cancel) {
  // A failed lookup of the remote's address is taken as "no remote" and counts as success.
  if (!git::git_remote_get_url(service.provider(), service.root(), "origin")) return {};
  git_service::ActionContext action;
  action.cancel = cancel;
  git::FetchOptions options;
  options.remote = "origin";
  options.non_interactive = true;
  auto fetched = git_service::fetch_action(service, options, action);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return {};
}

// An action context over one share of the bar and the operation's token.
git_service::ActionContext action_in(const OperationContext& context, const git::ProgressRelay& relay) {
  // Unlike the context of the fetch above, this one carries a progress sender, and the operation's
  // label, when there is one, as the origin.
  git_service::ActionContext action;
  action.cancel = relay.cancel;
  action.progress = relay.sender;
  if (context.label) action.origin = *context.label;
  return action;
}

// A nested repository whose server got newer commits between its pull and
// its push: the user learns which submodule to update.
tw2::vcs::VcsError push_rejected_failure(const std::string& repo_id, tw2::vcs::VcsError error) {
  // Replaces a retryable push rejection with an error that carries the submodule's id, from which
  // the reply's advice to pull that submodule first is worded. The scope root (""), other kinds of
  // error, unclassified ones and other categories come back unchanged. The null checks stand first
  // because the later conditions read through those pointers.
  const auto* failed = error.get_if<tw2::vcs::vcs_errors::CommandFailed>();
  if (repo_id.empty() || failed == nullptr || !failed->classification ||
      failed->classification->category() != "push_rejection" || !failed->classification->is_retryable())
    return error;
  auto kind = std::make_shared<git::GitErrorKind>(git::git_error_kinds::SubmodulePushRejected{repo_id});
  return tw2::vcs::VcsError(tw2::vcs::vcs_errors::CommandFailed{
      1, "submodule " + repo_id + ": push rejected, its server has newer commits", std::move(kind)});
}

// Every outcome of the operation, failures and conflicts included, is a successful reply with an
// outcome name; callers must read that name to know how the sync went.
CommandResult sync_repositories(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_stacked_commit_args(a);
  if (!args) return std::unexpected(args.error());
  auto keep_locks = dispatch::read_opt_bool(a, "keepLocks");
  if (!keep_locks) return std::unexpected(keep_locks.error());

  return vcs::with_vcs_command_log("sync_repositories", [&]() -> CommandResult {
    auto scope = resolve_stacked_scope(env, *args);
    if (!scope) return sync_fail(scope.error());
    auto hold = projects::begin_state_event_deferral({env.context->emit, env.context->window_exists}, args->project_id);

    auto all = env.projects->all_repos(args->project_id);
    if (!all) return sync_fail(stacked_error_text(all.error()));
    // The added slash keeps siblings out: for scope "libs/mid", "libs/mid/deps/leaf" is inside and
    // "libs/middle" is not. A root scope admits every repository.
    auto inside = [&](const std::string& rid) {
      return scope->repo_id.empty() || rid == scope->repo_id || rid.starts_with(scope->repo_id + "/");
    };
    // The setting only widens what is pushed; parents take their submodules'
    // new commits only when the call asks for it, as a stacked commit does.
    auto plans = plan_commit_stack(env, *scope, args->sections, args->take_versions.value_or(false));
    if (!plans) return sync_fail(plans.error());
    std::uint64_t file_count = 0;
    for (const auto& p : *plans) file_count += p.paths.size();
    // With no path planned anywhere the command ends here, before an operation starts, so commits
    // that merely wait to be pushed are not sent.
    if (file_count == 0) return stacked_outcome_json(new_stacked_outcome("nothingToCommit", {}, {}));

    // An explicit argument wins over the application setting, in both directions.
    const bool sync_all = args->take_versions.value_or(projects::read_app_setting_flag(env.operations->data_dir));
    std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> sync_list;
    for (const auto& r : *all) {
      // The scope is kept out of this list because it is synced separately, after the nested ones.
      if (!r.git || r.repo_id == scope->repo_id || !inside(r.repo_id)) continue;
      const bool planned = std::any_of(plans->begin(), plans->end(), [&](const auto& p) { return p.repo_id == r.repo_id; });
      // With the flag off, just the repositories that have a plan are synced; with it on, every
      // nested repository inside the scope is.
      if (sync_all || planned) sync_list.emplace_back(r.repo_id, r.git);
    }
    // Read once, so all repositories of this sync are pulled the same way even if the setting
    // changes meanwhile.
    const auto strategy = pull_preference(env);

    const auto started = std::chrono::steady_clock::now();
    auto record = vcs::scoped_record(*scope, "sync_repositories", "refresh", "Sync", args->window);
    record.cancelable = true;  // checked between repositories and passed to each fetch, pull and push
    // Declared outside the body along with the id lists, since the refresh, the telemetry and the
    // reply read them after it has returned.
    StackedOutcome outcome;
    std::vector<std::string> committed, pushed;
    StackedHintSlot hint_slot;
    auto ran = vcs::run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      const StackedBodyHints hints(hint_slot);
      const auto relay = projects::flow_progress_relay(operations::flow_context_of(context));
      // The scope's plan is kept even without paths, whereas a nested plan counts only when it has
      // something to commit.
      std::optional<projects::StackPlanEntry> scope_plan;
      std::vector<projects::StackPlanEntry> nested;
      for (auto& p : *plans) {
        if (p.repo_id == scope->repo_id)
          scope_plan = p;
        else if (!p.paths.empty())
          nested.push_back(p);
      }
      // A repository may be due for a commit, a sync or both, so both lists feed one order.
      std::vector<std::string> order;
      for (const auto& p : nested) order.push_back(p.repo_id);
      for (const auto& [rid, _] : sync_list) order.push_back(rid);
      std::stable_sort(order.begin(), order.end(), sync_repo_order);
      // unique drops only neighbours, so it depends on the sort before it. A leaf that is both
      // committed and pushed would otherwise be visited twice and take two shares of the bar.
      order.erase(std::unique(order.begin(), order.end()), order.end());

      // The nested repositories share the first 40 % of the bar (each one's
      // commit its first fifth, its push the rest); the scope's sync the rest.
      const auto bar = git::open_progress_scope(relay);
      // Makes a relay for one stretch of the bar that still carries the operation's cancel token.
      auto slice = [&](float start, float span) {
        return git::start_progress_relay(git::narrow_progress_scope(bar, start, span), relay.cancel);
      };
      // Two repositories get 0.2 each: the second starts at 0.2, its commit fills up to 0.24 and
      // its push up to 0.4. The test also avoids dividing by zero when no nested repository takes
      // part.
      const float share = order.size() > 1 ? 0.4F / static_cast<float>(order.size()) : 0.4F;
      const auto scope_relay = slice(0.4F, 0.6F);

      // Evaluated at each use, so it reflects the lists at that moment: "failed" while nothing has
      // been done, "committedSyncFailed" once any repository has committed or pushed.
      auto partial = [&] { return committed.empty() && pushed.empty() ? "failed" : "committedSyncFailed"; };
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& rid = order[i];
        const float at = static_cast<float>(i) * share;
        if (context.token.is_cancelled()) {
          tw2::vcs::VcsError cancelled(tw2::vcs::vcs_errors::Cancelled{});
          // With nothing done yet, the cancel can end the whole operation as an error. Later on it
          // must not, as an error reply has no room for the lists.
          if (committed.empty() && pushed.empty()) return std::unexpected(CommandError(std::move(cancelled)));
          // What was committed or pushed stays so: the reply names it.
          outcome = fill_stacked_failure(new_stacked_outcome(partial(), committed, pushed), rid, std::move(cancelled));
          return json(nullptr);
        }
        if (auto it = std::find_if(nested.begin(), nested.end(), [&](const auto& p) { return p.repo_id == rid; });
            it != nested.end()) {
          git_service::CommitRequest request;
          request.message = args->message;
          request.paths = it->paths;
          request.progress = slice(at, 0.2F * share);
          auto done = git_service::commit_changes_action(*it->service, request);
          // The entry is needed up to the commit and is removed only after it.
          nested.erase(it);
          if (done) {
            committed.push_back(rid);
          } else if (!done.error().is<tw2::vcs::vcs_errors::NothingToCommit>()) {
            // Having nothing to commit is no failure, and the repository still goes on to its
            // sync. Any other error stops here, so the parents above it are never reached.
            outcome = fill_stacked_failure(new_stacked_outcome("failed", committed, pushed), rid, std::move(done.error()));
            return json(nullptr);
          }
        }
        auto listed = std::find_if(sync_list.begin(), sync_list.end(), [&](const auto& e) { return e.first == rid; });
        // A repository that is in the order for its commit alone is finished here.
        if (listed == sync_list.end()) continue;
        auto& service = *listed->second;
        // Set on the service because the sync call below takes no strategy.
        service.set_merge_strategy(strategy);
        const auto push_relay = slice(at + 0.2F * share, 0.8F * share);
        auto step = git_service::sync_and_push_repository(service, rid, action_in(context, push_relay));
        if (!step) {
          outcome = fill_stacked_failure(new_stacked_outcome(partial(), committed, pushed), rid,
                                         push_rejected_failure(rid, std::move(step.error())));
          return json(nullptr);
        }
        // Local changes stand in the way of the pull. The paths are relative to this repository
        // and get its id in front, so that the reply names them within the project.
        if (auto* blocked = std::get_if<git_service::BlockedByLocalChanges>(&*step)) {
          outcome = new_stacked_outcome("pullConflicts", committed, pushed);
          outcome.failed_repo = rid;
          for (const auto& p : blocked->paths) outcome.conflicting_paths.push_back(tw2::vcs::join_with_slash(rid, p));
          return json(nullptr);
        }
        if (std::holds_alternative<git_service::stack_sync::Conflicted>(*step)) {
          outcome = new_stacked_outcome("mergeConflicts", committed, pushed);
          outcome.failed_repo = rid;
          return json(nullptr);
        }
        // A repository that had nothing to push passes without being listed; one that is merely
        // behind its server is left where it stands.
        if (std::holds_alternative<git_service::sync_push::Pushed>(*step)) pushed.push_back(rid);
      }
      if (!scope_plan && committed.empty() && pushed.empty()) {
        outcome = new_stacked_outcome("nothingToCommit", {}, {});
        return json(nullptr);
      }
      // Without a plan of its own the scope is neither committed nor synced, and the nested work
      // alone makes the success.
      if (!scope_plan) {
        outcome = new_stacked_outcome("success", committed, pushed);
        return json(nullptr);
      }
      // The scope repository last: its commit, then its pull and push.
      git_service::CommitRequest request;
      request.message = args->message;
      request.paths = scope_plan->paths;
      // The answers about ignore suggestions go with the scope's commit; the nested requests carry
      // none.
      request.accepted_ignore_ids = args->accepted_ignore_ids;
      request.declined_ignore_ids = args->declined_ignore_ids;
      // A failed fetch stops before the scope's commit, so its changes stay uncommitted while the
      // nested repositories keep what they did.
      if (auto fetched = fetch_first(*scope_plan->service, scope_relay.cancel); !fetched) {
        outcome = fill_stacked_failure(new_stacked_outcome(partial(), committed, pushed), scope->repo_id,
                                       std::move(fetched.error()));
        return json(nullptr);
      }
      auto done = git_service::commit_and_sync(*scope_plan->service, request, strategy, action_in(context, scope_relay));
      if (!done) {
        outcome = fill_stacked_failure(new_stacked_outcome(partial(), committed, pushed), scope->repo_id,
                                       std::move(done.error()));
        return json(nullptr);
      }
      auto pull_conflicts = [&](const std::set<std::string>& paths) {
        outcome = new_stacked_outcome("pullConflicts", committed, pushed);
        for (const auto& p : paths) outcome.conflicting_paths.push_back(tw2::vcs::join_with_slash(scope->repo_id, p));
      };
      namespace cs = git_service::commit_sync;
      // In this case the commit exists whatever became of the sync, so the scope's id is added
      // before any outcome copies the list. The scope is not added to the pushed ids: a full
      // success replies with committed [leaf, mid, ""] and pushed [leaf, mid].
      if (auto* synced = std::get_if<cs::Synced>(&*done)) {
        committed.push_back(scope->repo_id);
        if (auto* completed = std::get_if<git_service::sync_outcomes::Completed>(&synced->sync)) {
          outcome = new_stacked_outcome("success", committed, pushed);
          // The report speaks in the scope's own paths; a nested scope has its id put in front,
          // and the root needs no prefix.
          outcome.submodules = git_service::rewrite_change_paths_with_prefix(
              completed->result.report, scope->repo_id.empty() ? std::nullopt : std::optional(scope->repo_id));
        } else if (std::holds_alternative<git_service::sync_outcomes::StoppedWithConflicts>(synced->sync)) {
          outcome = new_stacked_outcome("mergeConflicts", committed, pushed);
        } else if (auto* blocked = std::get_if<git_service::BlockedByLocalChanges>(&synced->sync)) {
          pull_conflicts(blocked->paths);
        } else {
          // std::get throws if the variant holds something else, so a new kind of sync result
          // needs its own branch above this one.
          outcome = fill_stacked_failure(new_stacked_outcome("committedSyncFailed", committed, pushed), scope->repo_id,
                                         std::get<git_service::sync_outcomes::Failed>(synced->sync).error);
        }
      } else if (auto* failed = std::get_if<cs::CommittedSyncFailed>(&*done)) {
        committed.push_back(scope->repo_id);
        outcome = fill_stacked_failure(new_stacked_outcome("committedSyncFailed", committed, pushed), scope->repo_id,
                                       std::move(failed->error));
      } else if (auto* stopped = std::get_if<cs::PullFirstStopped>(&*done)) {
        // The pull was stopped ahead of the commit, so the scope's id stays out of the committed
        // list.
        pull_conflicts(stopped->stop.paths);
      } else {
        // Any remaining result adds no commit for the scope; commits made in nested repositories
        // still make the sync a success.
        outcome = new_stacked_outcome(committed.empty() ? "nothingToCommit" : "success", committed, pushed);
      }
      return json(nullptr);
    });
    // Once the body has started, its one error return is a cancel before any commit or push was
    // recorded, so the refresh is skipped here.
    if (!ran) return sync_fail(ran.error());
    env.projects->reconcile_submodules_after_write(*scope);
    // An id that was both committed and pushed is passed twice. When the body left no hints,
    // default ones are used and the refresh still takes place.
    refresh_after_stacked_write(env, *scope, concat_repo_ids(committed, pushed),
                                hint_slot.take().value_or(projects::StackRefreshHints{}));
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // The flag marks the event as a sync rather than a commit. Some outcomes, "nothingToCommit"
    // among them, give no event.
    if (auto event = stacked_outcome_telemetry(outcome, true, file_count, elapsed)) vcs::record_event(env, *event);
    return stacked_outcome_json(outcome);
  });
}

}  // namespace

// The handler's copy of the shared pointer keeps the environment alive for as long as the command
// is installed.
void install_stacked_sync_command(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("sync_repositories", [env](const CommandArgs& a) { return sync_repositories(*env, a); });
}

}  // namespace tw2::commands::stacked
