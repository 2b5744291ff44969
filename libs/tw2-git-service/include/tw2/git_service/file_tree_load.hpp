#pragma once
// Loading the file tree of the revision the service shows (the followed
// branch, else HEAD) into the state's tree slice.
//
// Blocks on git runs; call from a worker thread. The state's slice locks are
// held only to copy the stored tree and to compare-and-store the new one.

#include <filesystem>

#include "tw2/git/runner.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// Lists the shown revision (`ls-tree -r -t -l --full-tree`), builds the tree,
// attaches the submodule rows, carries sizes, times and display data over
// from the stored tree (only while no branch is followed: sizes describe the
// checked-out revision), marks sparse nodes from the sparse slice and stores
// the tree unless it equals the stored one. True when the stored tree changed
// (and its watchers were woken). An unborn HEAD gives an empty tree.
// Errors: the classified failure of the listing; Cancelled.
git::GitExpected<bool> load_repository_file_tree(GitRepoService& service, const vcs::CancellationToken& cancel);

// Gives every Submodule node of `tree` the row read from the submodule's own
// files (recorded commit = the node's blob id), replacing an earlier row.
void attach_submodule_rows(ArenaTree& tree, const std::filesystem::path& root);

}  // namespace tw2::git_service
