#pragma once
// Where a resolved repository of an open project keeps its merge store: its
// git directory's, or the Vossel repository's metadata folder's. The one
// look-up of every command that reads or records the store.

#include <expected>
#include <filesystem>
#include <string>

#include "tw2/commands/vcs/command_frame.hpp"

namespace tw2::commands::vcs {

// The merge store file of `repo`. Errors: the git run's display text;
// "project {} is not open" for a Vossel project closed in the meantime.
std::expected<std::filesystem::path, std::string> locate_repo_merge_store(const VcsCommandEnv& env,
                                                                           const operations::RepoHandle& repo);

}  // namespace tw2::commands::vcs
