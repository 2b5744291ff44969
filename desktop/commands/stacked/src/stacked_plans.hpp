#pragma once
// The section checks and plans that the stacked revert and stash share.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/projects/commit_selection.hpp"
#include "tw2/projects/flows/stacked_commit.hpp"

namespace tw2::commands::stacked {

struct StackedPlan {
  std::string repo_id;
  std::vector<std::string> paths;  // repository-relative
  std::shared_ptr<git_service::GitRepoService> repo;
};

// The reply text of a resolution or back-end error.
std::string stacked_error_text(const operations::CommandError& error);

// What a stacked commit and a stacked sync are both called with.
struct StackedCommitArgs {
  std::string project_id;
  std::optional<std::string> page_repo;  // the scope; none or empty: the whole project
  std::string message;
  std::vector<dispatch::RepoSelectionArg> sections;
  std::vector<std::string> accepted_ignore_ids;  // for the scope's own repository
  std::vector<std::string> declined_ignore_ids;
  std::optional<bool> take_versions;
  std::optional<std::string> window;  // none when the call names no window
};

// Reads "projectId", "pageRepo", "message", "sections", "ignoreAccept",
// "ignoreDecline" and "takeVersions" in that order; the first that cannot be
// read is the error.
dispatch::ArgResult<StackedCommitArgs> read_stacked_commit_args(const dispatch::CommandArgs& a);

// The repository the call is scoped to, which must be a Git repository; the
// error is the reply text.
std::expected<operations::RepoHandle, std::string> resolve_stacked_scope(const vcs::VcsCommandEnv& env,
                                                                         const StackedCommitArgs& args);

// The commit plan of a stacked commit or sync: the sections over the Git
// repositories at or inside the scope, deepest first, parents taking their
// submodules' new commits when `take_versions` is set.
std::expected<std::vector<projects::StackPlanEntry>, std::string> plan_commit_stack(
    const vcs::VcsCommandEnv& env, const operations::RepoHandle& scope,
    const std::vector<dispatch::RepoSelectionArg>& sections, bool take_versions);

// The last "/" part of the id; `fallback` for the root.
std::string repo_label(const std::string& repo_id, const std::string& fallback);
// "a", "a and b", "a, b and c".
std::string join_labels(const std::vector<std::string>& labels);

// The section's repository, inside the scope and not listed before:
// "{label} is not part of this list of changes." / "{label} is listed twice.".
std::expected<operations::RepoHandle, std::string> validate_section_repo(const vcs::VcsCommandEnv& env,
                                                                          const operations::RepoHandle& scope,
                                                                          const std::string& repo_id,
                                                                          std::set<std::string>& seen);

// The selection in repository-relative paths: a chosen path outside fails
// ("{path} is not inside {label}."); excluded paths outside are dropped.
std::expected<projects::CommitSelection, std::string> scope_selection_to_repo(const dispatch::CommitSelection& selection,
                                                                              const std::string& repo_id);

// Deepest first, the root last, equal depth by bytes.
std::vector<StackedPlan> processing_order(std::vector<StackedPlan> plans);

// The failure of one repository in a run: "{id}: {message}", then
// " {already}: {ids}." for the repositories done before it ("Already
// reverted", "Already stashed").
tw2::vcs::VcsError stacked_step_error(const std::string& repo_id, tw2::vcs::VcsError error,
                                      const std::vector<std::string>& done, std::string_view already);

}  // namespace tw2::commands::stacked
