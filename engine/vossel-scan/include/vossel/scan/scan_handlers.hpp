#pragma once
// Recording one classified entry: marks written into the working state as
// the mode asks (DiffOnly none, MarkDirty the dirty change, Stage the dirty
// and the staged change with the options' node flags; a staging merge leaves
// the dirty change out), and the change reported on the run's diff channel.
// Every report from A's side is a NodeChange whose `from` is the reference
// side (B) and whose `to` is the working side with what the disk showed.
// "Diff receiver dropped" when the channel's consumer is gone.

#include <asio/awaitable.hpp>

#include "vossel/scan/scan_types.hpp"

namespace vossel::scan {

// A file whose content or mode differs: marked (staged (F & 0x7FC0) |
// StagedModify in Stage scans; DirtyModify) and reported as modified.
asio::awaitable<StateResult<void>> record_changed_file(const ScanEntry& entry, const ScanRun& run,
                                                       ScanCounters& counters);

// A node the working state holds and the reference lacks: nothing for a
// dirty move; in Stage scans the disk size is recorded first; marked as
// added unless it already carries DirtyAdd outside Stage scans; reported as
// added with everything below it; Added + 1.
asio::awaitable<StateResult<void>> record_added_node(const ScanEntry& entry, const ScanRun& run,
                                                     ScanCounters& counters);

// The disk size on the node (0 unless the disk has a file); discarded nodes
// are left alone.
asio::awaitable<StateResult<void>> record_node_size(const ScanSide& working, const DiskInfo& disk);

// A node whose entry is gone: links and the root are left alone; a requested
// path at or below it hands it to the removed-folder walk; otherwise marked
// removed (not in DiffOnly scans) and reported with its subtree as deleted.
asio::awaitable<StateResult<void>> record_removed_entry(const ScanEntry& entry, const ScanRun& run,
                                                        ScanCounters& counters);

// An entry whose kind changed: in Stage scans the old subtree is marked
// deleted (subtrees already staged for deletion are skipped) and a node for
// the entry is added (none for an entry that is neither a file nor a
// folder, such as a link on disk); the deletion and the addition are
// reported. Gives the new node (INVALID when none was added).
asio::awaitable<StateResult<NodeId>> replace_entry_subtree(const ScanEntry& entry, const ScanRun& run,
                                                           ScanCounters& counters, bool entry_is_folder);

// A node staged for deletion whose entry is there again. Codes: 0 nothing
// to do, 1 a merge is in play, 2 already staged and no merge, 3 re-staged
// (marked StagedAdd or StagedModify with the matching dirty change).
asio::awaitable<StateResult<std::uint8_t>> restore_staged_deleted_node(const ScanEntry& entry, std::uint16_t flags,
                                                                       bool merge_hint);

// One item for the node as it now stands (Add for an added node, else Keep
// with its marks); Emitted + 1.
asio::awaitable<StateResult<void>> emit_node_diff_item(const ScanSide& working, const PathValue& path,
                                                       const ScanRun& run, ScanCounters& counters,
                                                       const DiskInfo& disk = {});

}  // namespace vossel::scan
