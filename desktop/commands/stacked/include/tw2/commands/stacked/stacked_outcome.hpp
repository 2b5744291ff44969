#pragma once
// What the stacked commands (commit, sync, revert and stash over several
// repositories of one project) share: the reply of the commit and sync
// commands, its failure fields, the analytics event after them, and the
// refresh of the project's nested-repository registry after a write.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/projects/nested_refresh.hpp"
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

nlohmann::ordered_json stacked_outcome_json(const StackedOutcome& outcome);

// "git_changes_committed" / "git_changes_pushed" on success, "git_operation_failed"
// on "failed" and "committedSyncFailed", nothing otherwise.
std::optional<vcs_analytics::VcsAnalyticsEvent> stacked_outcome_telemetry(const StackedOutcome& outcome, bool is_sync,
                                                                          std::uint64_t file_count,
                                                                          std::uint64_t elapsed_ms);

// Plans commit deepest first, the scope's own repository last, then by id.
bool commit_plan_order(const std::string& a, const std::string& b, const std::string& scope_id);

// Where an operation body leaves its refresh hints for the command: written
// once when the body ends, taken once after the operation.
class StackedHintSlot {
 public:
  void put(projects::StackRefreshHints hints) {
    std::lock_guard lock(mutex_);
    hints_ = hints;
  }
  // Empty when the body never ran.
  std::optional<projects::StackRefreshHints> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(hints_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<projects::StackRefreshHints> hints_;
};

// Held by an operation body for its whole run, on the body's thread: the
// state bookkeeping of its repositories records hints instead of acting, and
// whatever way the body ends, the hints go to the slot.
class StackedBodyHints {
 public:
  explicit StackedBodyHints(StackedHintSlot& slot) : slot_(slot) {}
  StackedBodyHints(const StackedBodyHints&) = delete;
  StackedBodyHints& operator=(const StackedBodyHints&) = delete;
  ~StackedBodyHints() { slot_.put(scope_.take()); }

 private:
  StackedHintSlot& slot_;
  projects::StackedHintScope scope_;
};

// Copies of the ids of `first`, then of `second`.
std::vector<std::string> concat_repo_ids(const std::vector<std::string>& first, const std::vector<std::string>& second);

// What `refresh_after_stacked_write` does: the repositories counting as
// fresh (the touched ids, without repeats), the nested repositories whose
// parents follow (the touched ones but the root, in the given order with
// repeats; the scope's own repository added when hint byte 2 asks for it),
// and whether the whole registry is rebuilt in the background (byte 1).
struct StackedRefreshPlan {
  std::set<std::string> fresh;
  std::vector<std::string> nested;
  bool rebuild_all = false;
};
StackedRefreshPlan plan_stacked_refresh(const std::vector<std::string>& touched, const std::string& scope_id,
                                        const projects::StackRefreshHints& hints);

// After a stacked write: the parents of the touched nested repositories (and
// of the scope's own repository when the hints ask for it) brought up to
// date, the touched ones counting as fresh; with hint byte 1 the whole
// registry is rebuilt and refreshed in the background. Never fails.
void refresh_after_stacked_write(const vcs::VcsCommandEnv& env, const operations::RepoHandle& scope,
                                 const std::vector<std::string>& touched, const projects::StackRefreshHints& hints);

}  // namespace tw2::commands::stacked
