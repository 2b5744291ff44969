#pragma once
// The pre-commit step shared by the commit and sync commands.

#include <expected>

#include "tw2/commands/vcs/command_frame.hpp"
#include "tw2/operations/commit_operation.hpp"

namespace tw2::commands::vcs {

using operations::CommitPaths;

// `operations::prepare_commit_paths` with the command's operation surroundings.
std::expected<CommitPaths, operations::CommandError> prepare_commit_paths(const VcsCommandEnv& env,
                                                                          const RepoHandle& handle,
                                                                          const operations::CommitSelection& selection,
                                                                          bool take_versions,
                                                                          bool with_repo_info = false);

}  // namespace tw2::commands::vcs
