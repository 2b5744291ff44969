#pragma once
// Which changes of one Git repository a stash of a selection takes, shared by
// the stash of one repository and the stash across a project's repositories.

#include <expected>
#include <string>
#include <vector>

#include "tw2/git_service/actions/stash_actions.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/projects/commit_selection.hpp"

namespace tw2::commands::vcs {

// The changed files the (repository-relative) selection covers, in tree
// order; or why there are none: OnlySubmodules when it covers submodule
// changes only (a stash cannot hold them), EmptySelection when it covers no
// change, NothingSaved when the repository holds no file or submodule change
// at all. Only file and submodule entries count; folders and symbolic links
// are not looked at.
std::expected<std::vector<std::string>, git_service::StashNothingReason> stash_paths_for_selection(
    const projects::CommitSelection& selection, const git_service::ChangesState& changes);

}  // namespace tw2::commands::vcs
