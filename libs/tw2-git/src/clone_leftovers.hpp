#pragma once
// What a failed clone into a fresh folder can have written there: the paths
// of the trees it checks out. A clean-up that removes these and nothing else
// keeps what another program wrote into the folder while the clone ran.

#include <filesystem>
#include <string>

#include "tw2/git/command.hpp"
#include "tw2/vcs/written_paths.hpp"

namespace tw2::git::detail {

using vcs::WrittenPaths;
using vcs::LeftoverReports;
using vcs::remove_written;

// Adds the paths of the tree of `revision` in the repository at `dir` (a
// nested submodule's place counts as a folder); a revision git cannot read
// adds nothing. Runs to its end even after a cancel.
void add_tree_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir, const std::string& revision,
                    WrittenPaths& paths);

}  // namespace tw2::git::detail
