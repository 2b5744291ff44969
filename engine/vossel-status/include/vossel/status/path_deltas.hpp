#pragma once
// One scan task of a status: the working copy below one scope (a path, or the
// whole repository) compared with a state, every difference reported as a
// path event (kind 154) as the scan produces it. Staged changes are counted
// but not reported: the staged verification reports them.
//
// Runs inside an engine call; many run side by side and share only the
// statistics record.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/dirty/dirty_clear.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/scan/working_tree_scan.hpp"
#include "vossel/status/status_types.hpp"

namespace vossel::status {

struct PathDeltaReporting {
  std::shared_ptr<StatusStatistics> statistics;
  // A deleted directory is reported once, without the entries below it.
  bool collapse_deleted_dirs = false;
};

struct PathDeltaRequest {
  scan::ScanSide state;  // its node is looked up from `path` unless `node_resolved`
  bool node_resolved = false;  // `state.node` is the node of `path` (INVALID_NODE: none)
  std::filesystem::path working_tree;
  std::shared_ptr<const state::RepositoryFilter> filter = state::admit_all_filter();
  std::shared_ptr<state_data::FileProbe> probe;  // required once a file is compared
  state::LinkOpener open_link;
  std::shared_ptr<working_copy::FilesystemOperation> operation;  // metadata of files the scan did not read
  std::optional<state::PathValue> path;                      // none: the whole repository
  std::optional<PathDeltaReporting> reporting;               // none: nothing is read or reported
  // Paths that scans of their own cover (layer mounts): records at or below
  // them are neither counted nor reported here.
  std::vector<std::string> covered_elsewhere;
  // Where the recorded adds found gone go; none: they stay. They are not
  // reported either way: the revision never held them.
  std::shared_ptr<dirty::PendingDiscards> stale;
};

struct PathDeltaTotals {
  std::uint64_t hash_checks = 0;
  std::uint64_t mtime_matches = 0;
  bool operator==(const PathDeltaTotals&) const = default;
};

// Errors: "computing diff against filesystem" (the scan cannot start or ends
// with an error; events sent stay sent), and after the whole stream the
// first "accessing metadata for file" (that record is skipped, later
// metadata errors are dropped).
asio::awaitable<StatusResult<PathDeltaTotals>> compute_path_deltas_against_filesystem(PathDeltaRequest request);

}  // namespace vossel::status
