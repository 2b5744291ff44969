#pragma once
// Comparing one folder of the working state with the folder on disk: every
// disk entry claims the working state's child of its name key; each claimed
// pair is compared (files probed, folders descended into by tasks of their
// own, links followed into the linked repository, kind changes replaced);
// children no entry claimed are removed; entries that claimed nothing are
// new. The engine folder is never compared; a Stage scan passes over the
// conflict side files.
//
// Records of one folder come in this order: claimed entries in listing
// order, then unclaimed children by name key, then new entries in listing
// order; records of subfolder tasks interleave with them.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/io/directory_listing.hpp"
#include "vossel/io/file_status.hpp"
#include "vossel/scan/scan_tasks.hpp"
#include "vossel/state/child_collections.hpp"

namespace vossel::scan {

using SideChildList = std::vector<state::ChildEntry>;

// The side's children, unsorted: none without a node; a file or link node
// is its own one-entry list; staged deletes only with `include_staged_deleted`.
asio::awaitable<StateResult<SideChildList>> list_side_children(const ScanSide& side, bool include_staged_deleted);
// Sorts a side's list by key, keeping the child-chain order of equal keys
// (the claim of a shared key depends on it). Short lists, most folders',
// are sorted in place without the buffer std::stable_sort takes.
void sort_side_children(SideChildList& list);

// Names ending ".~vosseltemp", "~base" or "~theirs" (case-sensitive).
bool is_conflict_side_file_name(std::string_view name);
// ".vossel" and ".kvt" in any case, followed by nothing, by dots and spaces,
// or by those and ':'; and their stems followed by '~' and digits the same way.
bool is_engine_folder_name(std::string_view name);

struct DiskEntry {
  std::string name;
  DiskInfo info;
  bool is_directory = false;
  std::uint64_t key = 0;
};

// A listing item as the scan sees it: none for entries it passes over
// (failed status, links, special files); a name that is not UTF-8 is an
// error carrying the name with U+FFFD for each bad sequence.
StateResult<std::optional<DiskEntry>> convert_directory_entry(std::string_view name, const io::ListedEntry& item);

// What the disk says of a status: kind, executable bit, size, time.
DiskInfo disk_info_of(const io::FileStatus& status);

// The comparison of `entry`'s folder; `a_list` and `b_list` sorted by key.
// Nodes of the working state that are neither on disk nor in the reference
// state are appended to `results`.
asio::awaitable<StateResult<void>> diff_state_against_file_system(const ScanEntry& entry, const SharedScanRun& run,
                                                                  const SideChildList& a_list,
                                                                  const SideChildList& b_list, JoinSet& join,
                                                                  ScanCounters& counters, std::vector<NodeId>& results);

}  // namespace vossel::scan
