#pragma once
// Taking back the conflicted paths a merge left in a linked repository's
// folder, one path at a time against the link's state before the merge.
// The side files of every conflicted path go; a path the state before the
// merge holds as a file gets that file's content and executable bit back
// (written only when the content differs). A path the state before the
// merge does not hold as a file is not restored here and stays with the
// folder's reverting realization.
//
// An executable bit that cannot be set is logged at error level (target
// "vossel_revision::util::fs", "Failed to set the executable bit of {path}:
// {error}") and the restore goes on; a content that cannot be written fails
// it ("Failed to sync file {path}", then "Failed synchronizing link
// changes"). Nothing is written in a dry run.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/state/node.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"

namespace vossel::merge_start {

// A conflicted path and the file node it had before the merge.
struct ConflictRestore {
  std::string path;  // below the link's folder
  state::Node before;
};

// Which of `conflicted` (paths below the link's folder) `before` holds as
// files. Errors: "Failed resolving link node", "Failed deserializing state
// node block"; a path missing in `before` is no error.
asio::awaitable<MergeResult<std::vector<ConflictRestore>>> find_conflict_restores(
    state::State& before, const state::StoreAccess& access, const std::vector<std::string>& conflicted);

// Runs inside `operation`, rooted at the link's folder; `link_path` (the
// link's path in the parent) only names paths in the log.
asio::awaitable<MergeResult<void>> restore_conflicted_paths(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                            const read::ReadContext& store,
                                                            const working_copy::ModifiedTimeKeyForm& key_form,
                                                            const std::string& link_path,
                                                            const std::vector<std::string>& conflicted,
                                                            const std::vector<ConflictRestore>& restores);

}  // namespace vossel::merge_start
