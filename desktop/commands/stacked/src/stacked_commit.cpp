/*
 * Carries out one commit over several repositories of a project and registers the command for it.
 * The arguments are read, the scope repository is resolved and the selected paths are planned per
 * repository; then the non-empty plans run one after another inside a single cancelable operation.
 * The operation body reports through a shared `CommitRun` and a hint slot, and once it has ended
 * the command refreshes the repository registry, builds the reply and records the analytics event.
 * A failure stops the later plans, but the commits made before it stay and are named in the reply.
 */
#include <algorithm>
#include <chrono>
#include <mutex>

#include "stacked_plans.hpp"
#include "tw2/commands/stacked/stacked_commands.hpp"
#include "tw2/commands/stacked/stacked_outcome.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/operations/environment.hpp"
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

std::unexpected<json> fail(std::string text) { return std::unexpected(json(std::move(text))); }

// What the operation body leaves for the code after it. Both fields can be filled at once: two
// commits followed by a failing third give two ids in `committed` and the third id in `failure`.
struct CommitRun {
  std::vector<std::string> committed;
  std::optional<std::pair<std::string, tw2::vcs::VcsError>> failure;
};

CommandResult commit_repositories(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  // Unreadable arguments are answered here, before the command log is opened.
  auto args = read_stacked_commit_args(a);
  if (!args) return std::unexpected(args.error());

  return vcs::with_vcs_command_log("commit_repositories", [&]() -> CommandResult {
    auto scope = resolve_stacked_scope(env, *args);
    if (!scope) return fail(scope.error());
    // The front end gets each changed slice once, when the reply is ready.
    auto hold = projects::begin_state_event_deferral({env.context->emit, env.context->window_exists}, args->project_id);

    auto plans = plan_commit_stack(env, *scope, args->sections, args->take_versions.value_or(false));
    if (!plans) return fail(plans.error());
    std::uint64_t file_count = 0;
    for (const auto& p : *plans) file_count += p.paths.size();
    // With no path in any plan the command replies here, so no operation is started, no registry
    // refresh runs and no event is recorded.
    if (file_count == 0) return stacked_outcome_json(new_stacked_outcome("nothingToCommit", {}, {}));

    // A parent can only record a nested repository's new commit once that commit exists, so the
    // order matters for correctness.
    std::stable_sort(plans->begin(), plans->end(), [&](const auto& x, const auto& y) {
      return commit_plan_order(x.repo_id, y.repo_id, scope->repo_id);
    });
    const auto started = std::chrono::steady_clock::now();
    auto record = vcs::scoped_record(*scope, "commit_repositories", "pencil", "Commit", args->window);
    record.cancelable = true;  // checked before each repository's commit
    CommitRun run;
    // Done before the body computes its shares, so repositories without paths take no part of the
    // progress bar. At least one plan remains, because `file_count` is above zero.
    std::erase_if(*plans, [](const auto& p) { return p.paths.empty(); });
    StackedHintSlot hint_slot;
    auto ran = vcs::run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      const StackedBodyHints hints(hint_slot);
      // Each repository fills its own share of the bar, in commit order.
      const auto bar = git::open_progress_scope(projects::flow_progress_relay(operations::flow_context_of(context)));
      // With four plans each share is 0.25, and the third one (i = 2) starts at 0.5. A single plan
      // takes the whole bar.
      const float share = plans->size() > 1 ? 1.0F / static_cast<float>(plans->size()) : 1.0F;
      for (std::size_t i = 0; i < plans->size(); ++i) {
        const auto& plan = (*plans)[i];
        if (context.token.is_cancelled()) {
          tw2::vcs::VcsError cancelled(tw2::vcs::vcs_errors::Cancelled{});
          // Cancelled before the first commit: the whole operation ends as an error, and no
          // outcome reply is built.
          if (run.committed.empty()) return std::unexpected(CommandError(std::move(cancelled)));
          // Commits already made stay made: the reply names them, and the
          // registry still follows them.
          run.failure = std::pair{plan.repo_id, std::move(cancelled)};
          break;
        }
        git_service::CommitRequest request;
        request.message = args->message;
        request.paths = plan.paths;
        request.progress =
            git::start_progress_relay(git::narrow_progress_scope(bar, static_cast<float>(i) * share, share), context.token);
        // The ignore answers concern the scope's own repository only; nested repositories commit
        // without them.
        if (plan.repo_id == scope->repo_id) {
          request.accepted_ignore_ids = args->accepted_ignore_ids;
          request.declined_ignore_ids = args->declined_ignore_ids;
        }
        auto committed = git_service::commit_changes_action(*plan.service, request);
        if (committed) {
          // NothingToCommit matches neither branch: the repository counts as neither committed nor
          // failed, and the loop goes on to its parent.
          run.committed.push_back(plan.repo_id);
        } else if (!committed.error().is<tw2::vcs::vcs_errors::NothingToCommit>()) {
          run.failure = std::pair{plan.repo_id, std::move(committed.error())};
          break;  // later plans wait for this one
        }
      }
      // The value carries nothing; what happened is read from `run`.
      return json(nullptr);
    });
    if (!ran) return fail(ran.error());
    // Runs after partial failures too, since the commits in `run.committed` have moved their
    // repositories all the same.
    refresh_after_stacked_write(env, *scope, run.committed, hint_slot.take().value_or(projects::StackRefreshHints{}));

    // A failure wins over earlier commits, which are still listed. Without one, an empty list
    // means every repository reported nothing to commit.
    StackedOutcome outcome = run.failure ? fill_stacked_failure(new_stacked_outcome("failed", run.committed, {}),
                                                                run.failure->first, run.failure->second)
                             : run.committed.empty() ? new_stacked_outcome("nothingToCommit", {}, {})
                                                     : new_stacked_outcome("success", run.committed, {});
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // `file_count` is the number of planned paths, also when only some of the repositories were
    // committed.
    if (auto event = stacked_outcome_telemetry(outcome, false, file_count, elapsed)) vcs::record_event(env, *event);
    return stacked_outcome_json(outcome);
  });
}

}  // namespace

void install_stacked_revert_stash_commands(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env);
void install_stacked_sync_command(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env);

// The handler holds its own copy of the `env` pointer, which keeps the environment alive for as
// long as the command can be called.
void install_stacked_commands(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  install_stacked_revert_stash_commands(d, env);
  install_stacked_sync_command(d, env);
  d.set_body("commit_repositories", [env](const CommandArgs& a) { return commit_repositories(*env, a); });
}

}  // namespace tw2::commands::stacked
