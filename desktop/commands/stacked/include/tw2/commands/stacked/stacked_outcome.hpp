#pragma once
// What the stacked commands (commit, sync, revert and stash over several
// repositories of one project) share: the reply of the commit and sync
// commands, its failure fields, the analytics event after them, and the
// refresh of the project's nested-repository registry after a write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vcs_analytics/vcs_analytics.hpp"

namespace tw2::commands::stacked {

struct StackedOutcome {
  std::string outcome;  // "success", "nothingToCommit", "failed", "committedSyncFailed", "pullConflicts", "mergeConflicts"
  std::vector<std::string> committed;
  std::vector<std::string> pushed;
  std::optional<std::string> failed_repo;
  std::optional<std::string> message;
  std::optional<std::string> error_envelope;
  std::vector<std::string> conflicting_paths;
  git::SubmoduleUpdateReport submodules;
};

StackedOutcome new_stacked_outcome(std::string outcome, std::vector<std::string> committed,
                                   std::vector<std::string> pushed);

// The failed repository, the error's user sentence and its JSON envelope,
// with unpushed-submodule paths made project-relative.
StackedOutcome fill_stacked_failure(StackedOutcome outcome, const std::string& repo_id, tw2::vcs::VcsError error);

nlohmann::json stacked_outcome_json(const StackedOutcome& outcome);

// "git_changes_committed" / "git_changes_pushed" on success, "git_operation_failed"
// on "failed" and "committedSyncFailed", nothing otherwise.
std::optional<vcs_analytics::VcsAnalyticsEvent> stacked_outcome_telemetry(const StackedOutcome& outcome, bool is_sync,
                                                                          std::uint64_t file_count,
                                                                          std::uint64_t elapsed_ms);

// Plans commit deepest first, the scope's own repository last, then by id.
bool commit_plan_order(const std::string& a, const std::string& b, const std::string& scope_id);

// The project's registry of nested repositories follows the written ones.
void refresh_after_stacked_write(const vcs::VcsCommandEnv& env, const operations::RepoHandle& scope,
                                 const std::vector<std::string>& touched);

}  // namespace tw2::commands::stacked
