#pragma once
// What a failed clone into a fresh folder can have written there: the paths
// of the trees it checks out. A clean-up that removes these and nothing else
// keeps what another program wrote into the folder while the clone ran.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>

#include "tw2/git/command.hpp"

namespace tw2::git::detail {

// Paths with "/" separators; a nested submodule's place counts as a folder.
struct WrittenPaths {
  std::set<std::string> folders;
  std::set<std::string> others;
};

// Adds the paths of the tree of `revision` in the repository at `dir`; a
// revision git cannot read adds nothing. Runs to its end even after a cancel.
void add_tree_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir, const std::string& revision,
                    WrittenPaths& paths);

// What the clean-up says: a removal that failed, and an entry left because
// the clone did not write it.
struct LeftoverReports {
  std::function<void(const std::filesystem::path&, const std::error_code&)> removal_failed;
  std::function<void(const std::filesystem::path&)> left;
};

// Removes what the clone can have written at `path`, `relative` in its
// tree: a file or link the tree has there, and below a folder of the tree
// the same, then that folder once nothing else stays in it.
void remove_written(const std::filesystem::path& path, const std::string& relative, const WrittenPaths& written,
                    const LeftoverReports& reports);

}  // namespace tw2::git::detail
