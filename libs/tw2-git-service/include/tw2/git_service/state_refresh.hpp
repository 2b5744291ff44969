#pragma once
// Reading and refreshing slices of a repository service's state, and telling
// the front end which slices changed.
//
// Slice locks are held only for a copy or a compare-and-store, never while
// git runs. Every function blocks on git runs; call from a worker thread.

#include <optional>
#include <set>
#include <span>
#include <string>

#include "nlohmann/json_fwd.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/changes_state.hpp"

namespace tw2::git_service {

// The fields of the changes slice that the status gives as it is: branch,
// the HEAD flags, head commit and in-progress operation. The tree, staged
// paths, renames and changed folders are the changes refresh's.
ChangesState changes_state_from_status(const git::WorkingCopyStatus& status);

// Refreshes `kinds` in the given order and tells the state's listener (which
// publishes the events, state_publication.hpp) the slices that changed, then
// clears the state's loading flag. Errors: the first failing refresh (the slices
// before it stay refreshed and published).
git::GitExpected<void> reload_state_after_head_change(GitRepoService& service, std::span<const SliceKind> kinds);
git::GitExpected<void> reload_state_after_head_change(GitRepoService& service,
                                                      std::initializer_list<SliceKind> kinds);

// Rewrites the repository information from `status` (current branch, the
// origin's URL, the HEAD flags) and tells the listener when it changed. Errors: none
// today; kept fallible for the remote query.
git::GitExpected<void> update_repo_info_from_status(GitRepoService& service, const git::WorkingCopyStatus& status);

// Reads the changes slice when nothing is stored yet; a loaded slice is kept
// as it is. Errors: the status read.
git::GitExpected<void> ensure_changes_state_loaded(GitRepoService& service);

std::optional<RepoInfo> read_repository_info_record(const GitRepoService& service);
std::optional<ChangesState> read_state_slice_clone(const GitRepoService& service);
bool store_changes_slice(GitRepoService& service, ChangesState changes);
bool replace_branches_if_changed(GitRepoService& service, std::vector<git::BranchInfo> branches);

// The ref the service shows: the followed branch, else "HEAD".
std::string read_viewed_ref(const GitRepoService& service);

}  // namespace tw2::git_service
