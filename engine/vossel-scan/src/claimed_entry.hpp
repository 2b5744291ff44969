#pragma once
// The comparison of one disk entry with the working state's child it
// claimed (see directory_diff.hpp).

#include <asio/awaitable.hpp>

#include "vossel/scan/directory_diff.hpp"

namespace vossel::scan {

// A file node against a disk entry: NodeOverOther unless the disk has a
// regular file, Modified when the executable bit differs, else the probe's
// answer (counting content reads and time acceptances).
asio::awaitable<StateResult<std::uint8_t>> probe_file_code(const ScanEntry& entry, const ScanRun& run,
                                                           const state::Node& working,
                                                           const std::optional<state::Node>& reference,
                                                           ScanCounters& counters);

asio::awaitable<StateResult<void>> compare_claimed_entry(const ScanEntry& entry, const SharedScanRun& run,
                                                         const DiskEntry& disk, const PathValue& path,
                                                         const state::FilterState& filter,
                                                         const state::ChildEntry& claimed, const SideChildList& b_list,
                                                         JoinSet& join, ScanCounters& counters);

}  // namespace vossel::scan
