/*
 * Builds the reply and the analytics event of a stacked commit or sync, and brings the repository
 * registry up to date after one. An outcome starts with its word and repository lists, takes
 * failure fields if a repository failed, and is then turned into JSON. The refresh is split in
 * two: a plan computed purely from the touched ids and the hints, and a step that applies it to
 * the project service.
 */
#include "tw2/commands/stacked/stacked_outcome.hpp"

#include <algorithm>

#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/operations/registry.hpp"

namespace tw2::commands::stacked {

using nlohmann::json;

StackedOutcome new_stacked_outcome(std::string outcome, std::vector<std::string> committed,
                                   std::vector<std::string> pushed) {
  StackedOutcome o;
  o.outcome = std::move(outcome);
  o.committed = std::move(committed);
  o.pushed = std::move(pushed);
  return o;
}

// The outcome word stays as the caller set it. Sentence and envelope are both taken from the
// rerooted error, so they name the same paths.
StackedOutcome fill_stacked_failure(StackedOutcome outcome, const std::string& repo_id, tw2::vcs::VcsError error) {
  auto rerooted = operations::prefix_unpushed_submodule_paths(repo_id, std::move(error));
  outcome.failed_repo = repo_id;
  outcome.message = rerooted.user_message();
  outcome.error_envelope = operations::command_error_to_ipc_error(operations::CommandError(rerooted));
  return outcome;
}

nlohmann::ordered_json stacked_outcome_json(const StackedOutcome& o) {
  // The values are passed by position, so their order has to follow the fields of the reply
  // record.
  const dispatch::StackedCommitOutcome reply{o.outcome, o.committed, o.pushed, o.failed_repo, o.message,
                                             o.error_envelope, o.conflicting_paths,
                                             commands::submodule_update_report_json(o.submodules)};
  return dispatch::to_ordered_json(reply);
}

std::optional<vcs_analytics::VcsAnalyticsEvent> stacked_outcome_telemetry(const StackedOutcome& o, bool is_sync,
                                                                          std::uint64_t file_count,
                                                                          std::uint64_t elapsed_ms) {
  return vcs_analytics::multi_repo_event(is_sync, o.outcome, file_count, elapsed_ms, o.message.value_or(""));
}

// With scope "libs", the ids "libs", "libs/b", "libs/a" and "libs/a/x" sort as "libs/a/x",
// "libs/a", "libs/b", "libs". Two equal ids compare false both ways, as std::stable_sort requires.
bool commit_plan_order(const std::string& a, const std::string& b, const std::string& scope_id) {
  const bool a_scope = a == scope_id, b_scope = b == scope_id;
  // Exactly one of the two is the scope here: `a` goes first when that one is `b`.
  if (a_scope != b_scope) return b_scope;
  auto depth = [](const std::string& id) {
    // The root id is empty and has depth 0, which sets it apart from a top-level "libs" with depth
    // 1.
    return id.empty() ? std::size_t{0} : static_cast<std::size_t>(std::count(id.begin(), id.end(), '/')) + 1;
  };
  if (depth(a) != depth(b)) return depth(a) > depth(b);
  return a < b;
}

std::vector<std::string> concat_repo_ids(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out = first;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

StackedRefreshPlan plan_stacked_refresh(const std::vector<std::string>& touched, const std::string& scope_id,
                                        const projects::StackRefreshHints& hints) {
  StackedRefreshPlan plan;
  plan.fresh.insert(touched.begin(), touched.end());
  // The root has no parent to update, so it counts as fresh without being listed here.
  for (const auto& id : touched)
    if (!id.empty()) plan.nested.push_back(id);
  // Touched {"libs/a", ""} with scope "libs" gives nested {"libs/a", "libs"} when the bit is set.
  // A root scope is not added, nor is one that is already listed.
  if ((hints[2] & 1) != 0 && !scope_id.empty() &&
      std::find(plan.nested.begin(), plan.nested.end(), scope_id) == plan.nested.end())
    plan.nested.push_back(scope_id);
  // This byte must equal 1 exactly, while for byte 2 only the lowest bit counts.
  plan.rebuild_all = hints[1] == 1;
  return plan;
}

void refresh_after_stacked_write(const vcs::VcsCommandEnv& env, const operations::RepoHandle& scope,
                                 const std::vector<std::string>& touched, const projects::StackRefreshHints& hints) {
  if (!env.projects) return;
  auto plan = plan_stacked_refresh(touched, scope.repo_id, hints);
  // The touched repositories' parents are updated before the background rebuild of the whole
  // registry is requested.
  env.projects->update_repo_registry(scope, std::move(plan.fresh), plan.nested);
  if (plan.rebuild_all) env.projects->refresh_all_registered_repos_later(scope);
}

}  // namespace tw2::commands::stacked
