#pragma once
// Branch changes of a Vossel project: switching the working copy to a
// branch, creating a branch (and ending on the branch asked for), checking
// out a revision by resetting the current branch to it, and starting a merge
// of another branch into the current one.
//
// Each takes the project's service; the operation guard is held around the
// engine calls that write and released before the state refresh, on every
// way out. Blocking; cancellation is the scope's token (a pending engine call
// is awaited).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/resolve_queries.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

// Log name "branch-switch": the working copy onto `target` (an empty target
// is passed as no text). A failure is classified, then hinted with
// "switching branches".
std::expected<void, vcs::VcsError> backend_branch_switch(VosselServiceHooks& service,
                                                         const std::filesystem::path& repository_path,
                                                         const std::string& target, const LogScope& log_scope);

// Creates `name` ("branch-create"), then switches when the working copy is
// not on the target (the new branch with `checkout`, else the branch it was
// on before), then reloads the state, changes, history and branch list
// together. The first failing of the first three is the result; a failed
// branch list reload is only a standard-error line "vossel: load_branches
// after branch op failed: {}".
std::expected<void, vcs::VcsError> backend_branch_create(VosselServiceHooks& service, const LogScope& log_scope,
                                                         const std::string& name, bool checkout);

// The paths the checkout hands back to the unstaged state: the entries new
// in the working copy (state 2 or 6) that are staged. New files are kept on
// disk: they may be the user's only copy.
std::vector<std::string> checkout_unstage_list(const BackendStatus& status);

// Checkout of `revision`: the service's preparation, a sync to the revision
// with reset, "branch-reset" of the current branch, the staged new entries
// unstaged (their files kept), then "Cancelable" false and "Updating
// workspace…", the four-part refresh (a failed branch list reload only
// writes "vossel: load_branches after checkout failed: {}" to standard
// error), and on success the slices history, changes, tree and branches.
std::expected<void, vcs::VcsError> backend_branch_reset(VosselServiceHooks& service, const LogScope& log_scope,
                                                        const std::string& revision);

enum class MergeStartOutcome : std::uint8_t { MergedAndCommitted = 0, Conflicts = 1, UpToDate = 2 };

// The commit of a merge in progress whose conflicts are all resolved (the
// merge commit operation); the merge start calls it when no conflict is left.
using MergeCommitStep = std::function<std::expected<void, vcs::VcsError>(VosselServiceHooks&, const LogScope&)>;

// The merge commit operation as the merge start's last step, reading the
// status through `queries`. A commit that still finds conflicted paths is
// `Internal` "the merge still has conflicted paths".
MergeCommitStep merge_commit_step(BackendQueries queries);

// Merges `source` into the current branch: up to date when the source head
// is the current revision or the merge base; otherwise the merge is recorded
// as the active operation, started without commit ("merge-start", message
// "Merge " + source), the state refreshed, and either the conflicts reported
// or `commit_merge` run. A failed start is hinted with "merging" and puts
// back the active operation it replaced (none: cleared).
std::expected<MergeStartOutcome, vcs::VcsError> backend_merge_start(VosselServiceHooks& service,
                                                                    const LogScope& log_scope,
                                                                    const std::string& source,
                                                                    const MergeCommitStep& commit_merge);

}  // namespace tw2::vossel
