#pragma once
// The pre-commit step shared by the commit and sync commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tw2/commands/vcs/command_frame.hpp"

namespace tw2::commands::vcs {

struct CommitPaths {
  std::vector<std::string> to_commit;  // repository-relative changes the selection takes
  std::vector<std::string> left_out;   // selected paths that match no change, repository-relative
  // Git, with `with_repo_info`: the mutation count the repository information
  // was read at, for `CommitRequest::state_read_at`.
  std::optional<std::uint64_t> state_read_at;
};

// Matches the (repository-scoped) selection against the repository's loaded
// changes; when a selected path matches nothing, reads the status once more
// and matches again. `with_repo_info`: the first status read also stores the
// repository information (git_service::rescan_changes_with_repo_info), which
// the commit then need not read again. Errors: the loads' ("changes
// unavailable after load").
std::expected<CommitPaths, operations::CommandError> prepare_commit_paths(const VcsCommandEnv& env,
                                                                          const RepoHandle& handle,
                                                                          const operations::CommitSelection& selection,
                                                                          bool take_versions,
                                                                          bool with_repo_info = false);

}  // namespace tw2::commands::vcs
