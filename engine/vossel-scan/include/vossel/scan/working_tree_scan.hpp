#pragma once
// The working-tree scan: brings a working state up to date with the files on
// disk and reports what differs from a reference state, starting at one
// entry (the root, a folder or a named path). The mode says what is
// written: nothing (DiffOnly), dirty marks (MarkDirty), or dirty and staged
// marks (Stage). The scan never writes into the working tree.
//
// A file is read only when its size equals its node's and its modified time
// is not the one remembered for it; folders are compared in parallel tasks
// (scan_tasks.hpp). Changes arrive on a diff stream of 1000 records.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "vossel/scan/scan_tasks.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::scan {

// Scans one entry (and, for a folder, everything below it). Errors:
// "repository context has no working-tree path"; the metadata read's
// ("Failed to list the path"); a comparison's ("Failed to compare the file
// to the node"); "Diff receiver dropped"; "Task failure".
asio::awaitable<TaskResult> scan_working_tree_into_state(ScanEntry entry, SharedScanRun run);

// Compares a folder that exists on disk with its nodes, waiting for every
// task started for its children; the first error is the result.
asio::awaitable<StateResult<void>> scan_directory_step(const ScanEntry& entry, const SharedScanRun& run,
                                                       ScanCounters& counters);

struct WorkingTreeScan {
  std::filesystem::path working_tree;
  ScanSide working;    // its node: the start entry's (ROOT for the whole tree)
  ScanSide reference;  // its node: the start entry's (INVALID: none)
  PathValue path;      // the start entry
  ScanMode mode = ScanMode::DiffOnly;
  std::optional<StageOptions> options;
  std::shared_ptr<const state::RepositoryFilter> filter = state::admit_all_filter();
  std::uint16_t request_flags = 0;
  // Required to compare a file: without it a scan that meets a file to
  // compare ends with "the scan has no file probe".
  std::shared_ptr<state_data::FileProbe> probe;
  state::LinkOpener open_link;
  std::vector<PathValue> requested_paths;
  std::shared_ptr<state::SubtreeTaskBudget> budget;  // none: the shared diff budget
};

struct ScanReport {
  state::ChangeList changes;  // in arrival order
  CounterValues counters{};
  std::vector<NodeId> vanished;  // added nodes gone from disk again
};

// What a scan's producer leaves once it has ended successfully.
struct ScanTotals {
  CounterValues counters{};
  std::vector<NodeId> vanished;  // added nodes gone from disk again
};

// A scan started as the producer of a 1000-record stream; `totals` is filled
// when the producer ends (read it after the stream's producer was awaited).
struct WorkingTreeScanStream {
  state::StateDiffStream stream;
  std::shared_ptr<ScanTotals> totals;
};
asio::awaitable<WorkingTreeScanStream> start_working_tree_scan(WorkingTreeScan request);

// Runs a whole scan and collects its records.
asio::awaitable<StateResult<ScanReport>> scan_working_tree(WorkingTreeScan request);

}  // namespace vossel::scan
