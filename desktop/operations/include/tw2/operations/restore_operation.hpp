#pragma once
// The body of `restore_commit_files`: chosen files of one repository brought
// back to their content in a commit. Only files the commit changed can be
// restored; the selection picks among them. Blocks the calling task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct RestoreCommitFilesArgs {
  std::string project_id;
  std::string commit_id;
  CommitSelection selection;
  std::string mode;  // "overwrite" or "keepOriginal"
  std::optional<std::string> repo;
  std::optional<std::string> window;
};

// The files of `commit_files` that the narrowed selection covers (a path
// covers itself and what lies below it, part by part; "." covers all), in
// path order without duplicates.
std::vector<std::string> select_commit_paths(const CommitSelection& selection,
                                             const std::vector<std::string>& commit_files);

// The files a Git commit changed against its first parent, submodule
// pointers included: the restore skips what it cannot bring back, and its
// skipped count tells the user so.
std::expected<std::vector<std::string>, vcs::VcsError> git_commit_file_list(git_service::GitRepoService& service,
                                                                           const std::string& commit);

// (restored, skipped), or the error text.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> restore_commit_files_operation(
    const OperationEnv& env, const RestoreCommitFilesArgs& args);

}  // namespace tw2::operations
