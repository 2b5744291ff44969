#pragma once
// Throwing away the working-copy changes of a selection (staged changes out
// of the index, files back from HEAD, new files removed, submodules back at
// the recorded commit), its confirmation, and the git step of dissolving the
// newest commits back into uncommitted changes.
//
// Every refusal comes before anything changes; after the first writing step
// a failure leaves the work done so far. The action lock is not taken (git's
// index lock serialises writers); the hooks' operation guards are held from
// the first writing step to the end. Blocks; call from a worker thread.

#include <string>
#include <vector>

#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/submodule_checks.hpp"

namespace tw2::git_service {

struct RevertPlan {
  std::vector<std::string> unstage, restore, remove, reset_submodules, added_submodules, deleted_submodules;
  bool operator==(const RevertPlan&) const = default;
};

struct RevertFailure {
  std::string path;
  std::string reason;
  bool operator==(const RevertFailure&) const = default;
};
// The submodules that could not be reset, taken out or brought back.
using RevertReport = std::vector<RevertFailure>;

// Paths removed per "clean" run.
inline constexpr std::size_t kCleanBatch = 50;

// The rows of the selected submodules from the changes slice (none loaded: no
// rows, false) and whether every selected path gave one.
std::pair<std::vector<SubmoduleRevertRow>, bool> collect_submodule_revert_rows(const GitRepoService& service,
                                                                              const std::vector<std::string>& selection);

// Asks "Revert Files" / "This cannot be undone." with the submodule rows;
// an empty selection is confirmed without asking. True exactly on Continue.
bool confirm_revert_files(GitRepoService& service, const std::vector<std::string>& selection,
                          const ActionContext& context);

// The plan of a selection over a status (moves widened by their old paths).
// Errors: ConflictsInIndex when a selected entry is conflicted.
git::GitExpected<RevertPlan> plan_revert(const git::WorkingCopyStatus& status, std::vector<std::string> selection,
                                         const std::map<std::string, std::string>& moves);

// Errors: the status read; ConflictsInIndex; those of execute_revert_plan.
git::GitExpected<RevertReport> revert_files_action(GitRepoService& service, const ActionContext& context,
                                                   const std::vector<std::string>& selection);

// Errors: Internal "Cannot revert: file is locked by another application: {}";
// a failed LFS fetch (not a "not found" one); NothingToDo for a submodule that
// may not be removed or holds commits on no branch; the failed local-work check
// of an added submodule; Cancelled; the git steps'; Io; the [changes, tree]
// reload's.
git::GitExpected<RevertReport> execute_revert_plan(GitRepoService& service, const ActionContext& context,
                                                   const RevertPlan& plan);

// Resets the branch to the parent of the oldest dissolved commit (the last
// id), keeping the changes staged; when that commit has no parent at all the
// branch becomes unborn. Errors: Internal for an empty list, an option-like
// id, a root commit while HEAD is detached, or a parent that is missing (a
// shallow clone's boundary); the classified git failure;
// the [history, changes, tree, pull_state, branches] reload's.
git::GitExpected<void> dissolve_reset(GitRepoService& service, const ActionContext& context,
                                      const std::vector<std::string>& commits);

}  // namespace tw2::git_service
