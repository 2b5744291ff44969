#pragma once
// The body of `undo_commits`: commits (Git) or revisions (Vossel) taken back
// as new, uncommitted changes in the working copy; nothing is committed and
// no history rewritten. Checks and asks before anything changes. Blocks the
// calling task, including while the user decides.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw2/git/in_progress_op.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct UndoCommitsArgs {
  std::string project_id;
  std::vector<std::string> commit_ids;  // Git reverts them in this order
  std::optional<bool> skip_confirm;
  std::optional<std::string> repo;
  std::optional<std::string> window;
};

namespace undo_blockers {
struct MergeCommit { std::string id; };
struct InProgress { git::InProgressOp op; };
struct LocalChanges { std::vector<std::string> paths; };
}  // namespace undo_blockers
using UndoBlocker = std::variant<undo_blockers::MergeCommit, undo_blockers::InProgress, undo_blockers::LocalChanges>;

// "Undo cannot take back the merge commit {}", "{} in progress. Finish or
// cancel it before you undo.", "Commit or revert your changes to {} before
// you undo.".
std::string refuse_undo_during_operation(const UndoBlocker& blocker);

// A merge commit among the ids, an operation git has in progress, or local
// changes to files the commits touched; none when the undo may run.
std::expected<std::optional<UndoBlocker>, vcs::VcsError> find_undo_blocker(git_service::GitRepoService& service,
                                                                           const std::vector<std::string>& ids);

inline constexpr std::string_view kUndoManyConflictsText =
    "Conflicts encountered while undoing multiple commits. Please undo each commit individually to resolve "
    "conflicts.";

// True when the undo was carried out; false when the user declined or there
// was nothing to undo. A failed revert fails the operation and is rolled back
// (`revert --abort` for one commit, `reset --merge` for several); what was
// staged in other files stays staged.
std::expected<bool, std::string> undo_commits_operation(const OperationEnv& env, const UndoCommitsArgs& args);

}  // namespace tw2::operations
