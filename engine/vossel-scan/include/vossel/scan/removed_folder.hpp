#pragma once
// A node of the working state whose entry is gone from disk, with
// everything below it. Removed folders are reported lazily: a folder is
// marked and reported only when something below it is (a file, or an empty
// folder), so a folder whose whole content the filter holds back is never
// reported. Children are reported after their pending ancestors in
// MarkDirty and DiffOnly scans; a Stage scan reports children before their
// folder and holds back a folder when anything below it was held back.
// Requested paths inside a folder keep the folder itself from removal.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/scan/scan_types.hpp"

namespace vossel::scan {

struct RemovedWalk {
  ScanSide side;  // the working state and the removed node
  state::Node record;
  PathValue path;
  ScanMode mode = ScanMode::DiffOnly;
  std::uint16_t node_flags = 0;  // the staging options' flags
  state::FilterState filter;     // the node's own position
};

// Gives true when something below the node was kept back from removal.
asio::awaitable<StateResult<bool>> walk_removed_folder(const RemovedWalk& walk, const ScanRun& run,
                                                       ScanCounters& counters);

// The Stage scan's walk (children first, held-back folders kept).
asio::awaitable<StateResult<bool>> walk_removed_folder_staged(const RemovedWalk& walk, const ScanRun& run,
                                                              ScanCounters& counters);

using PendingRemovals = std::vector<std::pair<NodeId, PathValue>>;

// Marks (not in DiffOnly scans) and reports every pending removal in order,
// then empties the list; the first error drops the rest.
asio::awaitable<StateResult<void>> report_pending_removals(const ScanSide& side, PendingRemovals& pending,
                                                           ScanMode mode, std::uint16_t node_flags,
                                                           const ScanRun& run, ScanCounters& counters);

// One Delete record for the node (its own, no subtree); Removed + 1.
asio::awaitable<StateResult<void>> send_node_delete_change(const ScanSide& side, NodeId node, const PathValue& path,
                                                           const ScanRun& run, ScanCounters& counters);

}  // namespace vossel::scan
