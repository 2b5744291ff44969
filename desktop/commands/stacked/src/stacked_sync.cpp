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
using operations::CommandError;
using operations::RepoHandle;

std::unexpected<json> sync_fail(std::string text) { return std::unexpected(json(std::move(text))); }


git::PullStrategy pull_preference(const vcs::VcsCommandEnv& env) {
  switch (operations::read_user_ini_setting(env.operations->user_settings_dir)) {
    case settings::PullMergeOperation::merge: return git::PullStrategy::Merge;
    case settings::PullMergeOperation::rebase: return git::PullStrategy::Rebase;
    default: return git::PullStrategy::RebaseIfPossible;
  }
}

bool sync_repo_order(const std::string& a, const std::string& b) {
  auto depth = [](const std::string& id) {
    return id.empty() ? std::size_t{0} : static_cast<std::size_t>(std::count(id.begin(), id.end(), '/')) + 1;
  };
  if (depth(a) != depth(b)) return depth(a) > depth(b);
  return a < b;
}

// One repository's pull and push: pushed, nothing to push, or stopped on
// conflicts (their paths).
struct PushStep {
  enum class Kind { Pushed, Nothing, Conflicts } kind = Kind::Nothing;
  std::vector<std::string> conflicts;
};

// What the server has now; a repository without a remote has nothing to fetch.
git::GitExpected<void> fetch_first(git_service::GitRepoService& service, const git::ProgressRelay& progress) {
  if (!git::git_remote_get_url(service.provider(), service.root(), "origin")) return {};
  git_service::ActionContext action;
  action.cancel = progress.cancel;
  action.progress = progress.sender;
  git::FetchOptions options;
  options.remote = "origin";
  options.non_interactive = true;
  auto fetched = git_service::fetch_action(service, options, action);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return {};
}

git::GitExpected<PushStep> push_stacked_repo(git_service::GitRepoService& service, git::PullStrategy strategy,
                                             const git::ProgressRelay& progress) {
  if (auto fetched = fetch_first(service, progress); !fetched) return std::unexpected(std::move(fetched.error()));
  const auto& h = service.provider();
  const bool has_upstream = git::git_rev_parse_verify(h, service.root(), "@{upstream}");
  if (has_upstream && git::count_commits(h, service.root(), "@{upstream}..HEAD") == 0 &&
      git::count_commits(h, service.root(), "HEAD..@{upstream}") == 0)
    return PushStep{};
  auto outcome = git_service::pull_then_push(service, std::nullopt, strategy, progress);
  if (auto* c = std::get_if<git_service::sync_outcomes::StoppedWithConflicts>(&outcome))
    return PushStep{PushStep::Kind::Conflicts, c->paths};
  if (auto* f = std::get_if<git_service::sync_outcomes::Failed>(&outcome)) return std::unexpected(std::move(f->error));
  if (auto* b = std::get_if<git_service::BlockedByLocalChanges>(&outcome)) {
    std::string paths;
    for (const auto& p : b->paths) paths += (paths.empty() ? "" : ", ") + p;
    return std::unexpected(tw2::vcs::VcsError(tw2::vcs::vcs_errors::NothingToDo{
        "Commit or revert your changes to " + paths + " before you sync."}));
  }
  return PushStep{PushStep::Kind::Pushed, {}};
}

// A nested repository whose server got newer commits between its pull and
// its push: the user learns which submodule to update.
tw2::vcs::VcsError push_rejected_failure(const std::string& repo_id, tw2::vcs::VcsError error) {
  const auto* failed = error.get_if<tw2::vcs::vcs_errors::CommandFailed>();
  if (repo_id.empty() || failed == nullptr || !failed->classification ||
      failed->classification->category() != "push_rejection" || !failed->classification->is_retryable())
    return error;
  auto kind = std::make_shared<git::GitErrorKind>(git::git_error_kinds::SubmodulePushRejected{repo_id});
  return tw2::vcs::VcsError(tw2::vcs::vcs_errors::CommandFailed{
      1, "submodule " + repo_id + ": push rejected, its server has newer commits", std::move(kind)});
}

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
    auto inside = [&](const std::string& rid) {
      return scope->repo_id.empty() || rid == scope->repo_id || rid.starts_with(scope->repo_id + "/");
    };
    auto plans = plan_commit_stack(env, *scope, args->sections, args->take_versions.value_or(false));
    if (!plans) return sync_fail(plans.error());
    std::uint64_t file_count = 0;
    for (const auto& p : *plans) file_count += p.paths.size();
    if (file_count == 0) return stacked_outcome_json(new_stacked_outcome("nothingToCommit", {}, {}));

    const bool sync_all = args->take_versions.value_or(projects::read_app_setting_flag(env.operations->data_dir));
    std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> sync_list;
    for (const auto& r : *all) {
      if (!r.git || r.repo_id == scope->repo_id || !inside(r.repo_id)) continue;
      const bool planned = std::any_of(plans->begin(), plans->end(), [&](const auto& p) { return p.repo_id == r.repo_id; });
      if (sync_all || planned) sync_list.emplace_back(r.repo_id, r.git);
    }
    const auto strategy = pull_preference(env);

    const auto started = std::chrono::steady_clock::now();
    auto record = vcs::scoped_record(*scope, "sync_repositories", "refresh", "Sync", args->window);
    StackedOutcome outcome;
    std::vector<std::string> committed, pushed;
    StackedHintSlot hint_slot;
    auto ran = vcs::run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<json, CommandError> {
      const StackedBodyHints hints(hint_slot);
      const auto relay = projects::flow_progress_relay(operations::flow_context_of(context));
      std::optional<projects::StackPlanEntry> scope_plan;
      std::vector<projects::StackPlanEntry> nested;
      for (auto& p : *plans) {
        if (p.repo_id == scope->repo_id)
          scope_plan = p;
        else if (!p.paths.empty())
          nested.push_back(p);
      }
      std::vector<std::string> order;
      for (const auto& p : nested) order.push_back(p.repo_id);
      for (const auto& [rid, _] : sync_list) order.push_back(rid);
      std::stable_sort(order.begin(), order.end(), sync_repo_order);
      order.erase(std::unique(order.begin(), order.end()), order.end());

      // The nested repositories share the first 40 % of the bar (each one's
      // commit its first fifth, its push the rest); the scope's sync the rest.
      const auto bar = git::open_progress_scope(relay);
      auto slice = [&](float start, float span) {
        return git::start_progress_relay(git::narrow_progress_scope(bar, start, span), relay.cancel);
      };
      const float share = order.size() > 1 ? 0.4F / static_cast<float>(order.size()) : 0.4F;
      const auto scope_relay = slice(0.4F, 0.6F);

      auto partial = [&] { return committed.empty() && pushed.empty() ? "failed" : "committedSyncFailed"; };
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& rid = order[i];
        const float at = static_cast<float>(i) * share;
        if (context.token.is_cancelled()) return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::Cancelled{})));
        if (auto it = std::find_if(nested.begin(), nested.end(), [&](const auto& p) { return p.repo_id == rid; });
            it != nested.end()) {
          git_service::CommitRequest request;
          request.message = args->message;
          request.paths = it->paths;
          request.progress = slice(at, 0.2F * share);
          auto done = git_service::commit_changes_action(*it->service, request);
          nested.erase(it);
          if (done) {
            committed.push_back(rid);
          } else if (!done.error().is<tw2::vcs::vcs_errors::NothingToCommit>()) {
            outcome = fill_stacked_failure(new_stacked_outcome("failed", committed, pushed), rid, std::move(done.error()));
            return json(nullptr);
          }
        }
        auto listed = std::find_if(sync_list.begin(), sync_list.end(), [&](const auto& e) { return e.first == rid; });
        if (listed == sync_list.end()) continue;
        auto step = push_stacked_repo(*listed->second, strategy, slice(at + 0.2F * share, 0.8F * share));
        if (!step) {
          outcome = fill_stacked_failure(new_stacked_outcome(partial(), committed, pushed), rid,
                                         push_rejected_failure(rid, std::move(step.error())));
          return json(nullptr);
        }
        if (step->kind == PushStep::Kind::Conflicts) {
          outcome = new_stacked_outcome("pullConflicts", committed, pushed);
          outcome.failed_repo = rid;
          for (const auto& p : step->conflicts) outcome.conflicting_paths.push_back(tw2::vcs::join_with_slash(rid, p));
          return json(nullptr);
        }
        if (step->kind == PushStep::Kind::Pushed) pushed.push_back(rid);
      }
      if (!scope_plan && committed.empty() && pushed.empty()) {
        outcome = new_stacked_outcome("nothingToCommit", {}, {});
        return json(nullptr);
      }
      if (!scope_plan) {
        outcome = new_stacked_outcome("success", committed, pushed);
        return json(nullptr);
      }
      // The scope repository last: its commit, then its pull and push.
      git_service::CommitRequest request;
      request.message = args->message;
      request.paths = scope_plan->paths;
      request.progress = scope_relay;
      request.accepted_ignore_ids = args->accepted_ignore_ids;
      request.declined_ignore_ids = args->declined_ignore_ids;
      auto done = git_service::commit_changes_action(*scope_plan->service, request);
      if (!done && !done.error().is<tw2::vcs::vcs_errors::NothingToCommit>()) {
        outcome = fill_stacked_failure(new_stacked_outcome(partial(), committed, pushed), scope->repo_id,
                                       std::move(done.error()));
        return json(nullptr);
      }
      if (done) committed.push_back(scope->repo_id);
      if (auto fetched = fetch_first(*scope_plan->service, scope_relay); !fetched) {
        outcome = fill_stacked_failure(new_stacked_outcome(partial(), committed, pushed), scope->repo_id,
                                       std::move(fetched.error()));
        return json(nullptr);
      }
      auto synced = git_service::pull_then_push(*scope_plan->service, std::nullopt, strategy, scope_relay);
      if (auto* c = std::get_if<git_service::sync_outcomes::StoppedWithConflicts>(&synced)) {
        outcome = new_stacked_outcome("pullConflicts", committed, pushed);
        for (const auto& p : c->paths) outcome.conflicting_paths.push_back(tw2::vcs::join_with_slash(scope->repo_id, p));
      } else if (auto* f = std::get_if<git_service::sync_outcomes::Failed>(&synced)) {
        outcome = fill_stacked_failure(new_stacked_outcome("committedSyncFailed", committed, pushed), scope->repo_id,
                                       std::move(f->error));
      } else if (auto* b = std::get_if<git_service::BlockedByLocalChanges>(&synced)) {
        std::string paths;
        for (const auto& p : b->paths) paths += (paths.empty() ? "" : ", ") + p;
        outcome = fill_stacked_failure(new_stacked_outcome("committedSyncFailed", committed, pushed), scope->repo_id,
                                       tw2::vcs::VcsError(tw2::vcs::vcs_errors::NothingToDo{
                                           "Commit or revert your changes to " + paths + " before you sync."}));
      } else {
        const auto& completed = std::get<git_service::sync_outcomes::Completed>(synced);
        pushed.push_back(scope->repo_id);
        outcome = new_stacked_outcome("success", committed, pushed);
        outcome.submodules = git_service::rewrite_change_paths_with_prefix(
            completed.result.report, scope->repo_id.empty() ? std::nullopt : std::optional(scope->repo_id));
      }
      return json(nullptr);
    });
    if (!ran) return sync_fail(ran.error());
    env.projects->reconcile_submodules_after_write(*scope);
    refresh_after_stacked_write(env, *scope, concat_repo_ids(committed, pushed),
                                hint_slot.take().value_or(projects::StackRefreshHints{}));
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (auto event = stacked_outcome_telemetry(outcome, true, file_count, elapsed)) vcs::record_event(env, *event);
    return stacked_outcome_json(outcome);
  });
}

}  // namespace

void install_stacked_sync_command(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("sync_repositories", [env](const CommandArgs& a) { return sync_repositories(*env, a); });
}

}  // namespace tw2::commands::stacked
