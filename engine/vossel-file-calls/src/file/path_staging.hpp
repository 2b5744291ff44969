#pragma once
// The staging of one path as the stage run and the move call use it: from a
// start node of a state (the root, or a folder the run staged already), the
// path below it, with the run's shared records.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vossel/file_calls/stage_options.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/path/case_cache.hpp"
#include "vossel/stage/stage_directory.hpp"
#include "vossel/stage/stage_entry.hpp"
#include "vossel/stage/staging_run.hpp"

namespace vossel::file {

// Lookups that stay inside one state's own tree (moves, folders above
// staged paths, layer sources) pass no link opener.
inline const state::LinkOpener kNoLinks;

// What staging reads of the repository: its store access, filter, file
// probe (modified-time records in its mutable store, content compared with
// its local store), the opener of linked states (their partitions of the
// same local store) and the working tree.
stage::SharedStagingRepository make_staging_repository(const repository::Repository& repository);

// The working tree's path; "repository context has no working-tree path"
// without one. Without a root every path would read as outside the tree (or
// as a path below the file-system root), and what staging then reports
// would blame the caller's paths.
stage::StageResult<std::string> require_working_tree_path(const repository::Repository& repository);

// What every staging task of one run shares.
struct PathStagingRun {
  stage::SharedStagingRepository staging;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::shared_ptr<stage::StagingTally> tally;
  std::shared_ptr<stage::TouchedSet> touched;
  // Entries no commit holds are dropped only from this state (the
  // repository's staged state), never from a layer's.
  std::shared_ptr<stage::DiscardList> discards;  // null: nothing is discarded
  state::SharedState discard_state;
  std::shared_ptr<const path::PathCaseCache> resolved_prefixes;
  // The layers' folders: their contents belong to the layers, so the
  // repository's own staging never descends into them.
  stage::LeftOutSubtrees left_out;
};

struct PathStagingTarget {
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  std::string prefix;               // the start node's path from the working-tree root
  state::NodeId start = state::ROOT_NODE;
  std::string path;                 // below the prefix; empty: the prefix itself
};

// The node at the end of the path: a real id, 0 (a delete was staged, the
// path was dropped or ended at a root) or INVALID_NODE (filtered out).
struct StagedPath {
  state::NodeId node = state::INVALID_NODE;
  state::SharedState state;  // the state that holds it (a linked repository's when the path led there)
};

asio::awaitable<stage::StageResult<StagedPath>> stage_path_from(const PathStagingRun& run, PathStagingTarget target,
                                                                StageOptions options);

// A staged state built on another revision than the current one, carried
// onto the current revision (the staged anchor moves to the carried state):
// based on the current revision as it stands, it would hand the next commit
// the files of the revision it was built on. The carried state, or the
// current state when nothing was carried. Failures carry "Failed to carry
// the staged state onto the current revision".
asio::awaitable<stage::StageResult<state::SharedState>> carry_stale_staged_state(
    const repository::Repository& repository, std::shared_ptr<working_copy::FilesystemOperation> operation,
    const repository::AnchorState& anchor);

}  // namespace vossel::file
