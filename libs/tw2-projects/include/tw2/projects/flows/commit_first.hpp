#pragma once
// The commit-first step of a Git pull, sync or merge that local changes
// blocked: commits exactly the overlapping paths with the user's message so
// that the caller can retry once. Blocks on git runs; call from the
// operation's worker thread.

#include <expected>
#include <string>
#include <vector>

#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/projects/flows/flow_context.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::projects {

inline constexpr std::string_view kCommitFirstDefaultMessage = "Conflicting files";
inline constexpr std::string_view kChangesUnavailableText = "changes unavailable after load";

// Reads the status again (sharing a read in flight) and stores the changes
// slice. Errors: the status read's.
std::expected<void, vcs::VcsError> rescan_changes_state(git_service::GitRepoService& service,
                                                        const FlowContext& context);
// The stored changes slice, loading it first when none is stored. Errors:
// the load's; Internal "changes unavailable after load".
std::expected<git_service::ChangesState, vcs::VcsError> get_or_load_changes_state(
    git_service::GitRepoService& service);

// Commits `paths` (repository-relative) with `message` trimmed, or
// "Conflicting files" when nothing is left of it, and answers HEAD's full id
// when it begins with the commit's id (else the commit's id). Errors: the
// rescan's, the changes state's, NothingToCommit when no path may be
// committed, the commit action's. The id read never fails the step.
std::expected<std::string, vcs::VcsError> commit_first_step(git_service::GitRepoService& service,
                                                            const std::vector<std::string>& paths,
                                                            std::string_view message, const FlowContext& context);

}  // namespace tw2::projects
