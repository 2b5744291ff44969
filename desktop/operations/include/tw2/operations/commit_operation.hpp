#pragma once
// The body of the `commit` command: the chosen local changes of one
// repository of an open project, committed inside a registered operation,
// then one analytics event. Blocks the calling task until the commit ends.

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
std::expected<void, std::string> run_commit_command(const OperationEnv& env, const CommitArgs& args);

// The repository-relative paths a scoped selection covers, from the
// repository's loaded changes (Git) or the Vossel service.
std::expected<std::vector<std::string>, CommandError> resolve_commit_paths(const OperationEnv& env,
                                                                          const RepoHandle& handle,
                                                                          const CommitSelection& selection);

}  // namespace tw2::operations
