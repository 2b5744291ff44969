#pragma once
// The pre-commit step shared by the commit and sync commands.

#include <expected>
#include <string>
#include <vector>

#include "tw2/commands/vcs/command_frame.hpp"

namespace tw2::commands::vcs {

struct CommitPaths {
  std::vector<std::string> to_commit;  // repository-relative changes the selection takes
  std::vector<std::string> left_out;   // selected paths that match no change, repository-relative
};

// Matches the (repository-scoped) selection against the repository's loaded
// changes; when a selected path matches nothing, reads the status once more
// and matches again. Errors: the loads' ("changes unavailable after load").
std::expected<CommitPaths, operations::CommandError> prepare_commit_paths(const VcsCommandEnv& env,
                                                                          const RepoHandle& handle,
                                                                          const operations::CommitSelection& selection,
                                                                          bool take_versions);

}  // namespace tw2::commands::vcs
