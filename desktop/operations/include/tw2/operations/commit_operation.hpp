#pragma once
// The body of the `commit` command: the chosen local changes of one
// repository of an open project, committed inside a registered operation,
// then one analytics event. Blocks the calling task until the commit ends.
// The selection's paths without a change are left out and returned.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct CommitArgs {
  std::string project_id;
  std::string message;
  CommitSelection selection;
  std::vector<std::string> ignore_accept, ignore_decline;
  std::optional<std::string> repo;
  std::optional<bool> take_versions;
  std::optional<std::string> window;  // the invoking window's label
};

// Failures before the operation is registered (lookups, scoping, nothing to
// commit) return their text and send no "op:" event and no analytics; every
// run of the operation frame records "git_/vossel_changes_committed" with
// `file_count_bucket`, or "git_/vossel_operation_failed" for "commit".
// Success: the left-out paths, project-relative (text, invalid UTF-8
// replaced), for the reply's `leftOut`.
std::expected<std::vector<std::string>, std::string> run_commit_command(const OperationEnv& env,
                                                                      const CommitArgs& args);

struct CommitPaths {
  std::vector<std::string> to_commit;  // repository-relative changes the selection takes
  std::vector<std::string> left_out;   // selected paths that match no change, repository-relative
  // Git, with `with_repo_info`: the mutation count the repository information
  // was read at, for `CommitRequest::state_read_at`.
  std::optional<std::uint64_t> state_read_at;
};

// The pre-commit step of commit, sync and submit: matches the
// (repository-scoped) selection against the repository's changes; when a
// selected path matches nothing, refreshes once (Git: the status read again;
// Vossel: the moves made on disk processed) and matches again.
// `with_repo_info`: the first Git status read also stores the repository
// information (git_service::rescan_changes_with_repo_info), which the commit
// then need not read again. Errors: the loads' ("changes unavailable after
// load"), the Vossel slot's.
std::expected<CommitPaths, CommandError> prepare_commit_paths(const OperationEnv& env, const RepoHandle& handle,
                                                              const CommitSelection& selection, bool take_versions,
                                                              bool with_repo_info = false);

// The repository-relative paths a scoped selection covers, from the
// repository's loaded changes (Git) or the Vossel service, without a refresh
// and without telling unmatched paths apart.
std::expected<std::vector<std::string>, CommandError> resolve_commit_paths(const OperationEnv& env,
                                                                          const RepoHandle& handle,
                                                                          const CommitSelection& selection);

}  // namespace tw2::operations
