#pragma once
// Small steps of the directory comparison that look at one node or one link:
// a child with its stored name (noticing a letter-case rename), a child's
// path, a node the scan has just added, the states behind a link on both
// sides, the links mounted inside them, and a file's remembered time.

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/scan/scan_types.hpp"

namespace vossel::scan {

struct ChildRead {
  bool skip = false;  // the stored name is not a usable name (logged)
  state::Node record;
  std::optional<PathValue> rename_path;  // the stored spelling, when it differs from the expected name
};

// Block load errors and a damaged name (past the name store, not UTF-8) are
// the result; a name the name check refuses is a skip, logged as
// "Skipping node {} with invalid name: {}".
asio::awaitable<StateResult<ChildRead>> read_child_with_name(const ScanSide& side, const PathValue& parent,
                                                             std::string_view expected_name);

// The rename path when present, else `parent` joined with `name`.
PathValue node_path_or_join(const std::optional<PathValue>& rename_path, const PathValue& parent,
                            std::string_view name);

// Marks a node the scan added (Stage: StagedAdd with the options' bits and
// DirtyAdd unless merging; otherwise DirtyAdd unless it is there) and
// reports it as one item.
asio::awaitable<StateResult<void>> record_new_node_added(const ScanSide& working, const PathValue& path,
                                                         ScanMode mode, std::uint16_t node_flags, const ScanRun& run,
                                                         ScanCounters& counters, const DiskInfo& disk = {});

struct SideLinks {
  std::optional<ScanSide> a;
  std::optional<ScanSide> b;
};

// The linked states of the given link nodes, each side with the node where
// the link's content starts. A link that cannot be opened fails.
asio::awaitable<StateResult<SideLinks>> resolve_side_snapshots(const std::optional<ScanSide>& a_link,
                                                               const std::optional<ScanSide>& b_link,
                                                               const ScanRun& run);

// The mount paths of the links inside the resolved states below their
// roots, joined onto `base`, each display text once; side B's root is left
// out when it is side A's.
asio::awaitable<StateResult<std::vector<PathValue>>> collect_side_link_mounts(const SideLinks& sides,
                                                                              const PathValue& base);

// The remembered time of a file: none without one, or the store's read error.
asio::awaitable<StateResult<std::optional<std::uint64_t>>> read_file_mtime_record(const state_data::FileProbe& probe,
                                                                                  const PathValue& path);

}  // namespace vossel::scan
