#pragma once
// The records a working-tree scan works with: what it writes (the mode), the
// staging options, the nine counters, the shared record of one run, one side
// of a comparison, one entry under scan and what the disk says of it.
//
// A run's record is shared by every task of the scan and read-only once the
// scan starts, apart from its atomic counters and the diff channel (which
// locks itself). A `ScanEntry` belongs to the one task that scans it.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vossel/state/diff_stream.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/repository_filter.hpp"
#include "vossel/state/subtree_expansion.hpp"
#include "vossel/state_data/file_change_probe.hpp"

namespace vossel::scan {

using state::NodeId;
using state::PathValue;
using state::StateResult;

// What the scan writes into the working state. The numbers are the mode
// bytes callers pass; 1, 5, 6 and 7 are read as their neighbours.
enum class ScanMode : std::uint8_t {
  Stage = 0,           // dirty and staged marks
  DiffOnly = 2,        // nothing written; changes only reported
  DiffOnlyPaired = 3,  // as DiffOnly, new entries also paired with the reference state by name
  MarkDirty = 4,       // dirty marks only
};
ScanMode scan_mode_from_byte(std::uint8_t byte);
constexpr bool stages(ScanMode m) { return m == ScanMode::Stage; }
constexpr bool marks_dirty(ScanMode m) { return m == ScanMode::MarkDirty; }
constexpr bool writes(ScanMode m) { return m == ScanMode::Stage || m == ScanMode::MarkDirty; }
constexpr bool reports_only(ScanMode m) { return m == ScanMode::DiffOnly || m == ScanMode::DiffOnlyPaired; }

struct StageOptions {
  std::uint32_t case_change = 0;
  std::uint16_t node_flags = 0;  // staged bits written besides the action
  std::optional<std::array<std::uint8_t, 16>> file_id = std::nullopt;  // identity of a newly added file
  bool no_children = false;
  std::uint8_t scan = 0;
};

// Whether staging merges: both bits of StagedMerge; dirty changes are then left out.
constexpr bool staging_merges(std::uint16_t node_flags) {
  return (node_flags & state::node_flags::StagedMerge) == state::node_flags::StagedMerge;
}

// The nine counters of a scan, by index.
namespace counter {
inline constexpr std::size_t Added = 0;              // new entries recorded or reported
inline constexpr std::size_t Emitted = 1;            // single node items sent
inline constexpr std::size_t Unchanged = 2;          // files found unchanged
inline constexpr std::size_t Changed = 3;            // changes recorded or reported
inline constexpr std::size_t ComparedByContent = 4;  // files whose content was read
inline constexpr std::size_t AcceptedByTime = 5;     // files accepted by their remembered time
inline constexpr std::size_t Removed = 6;            // nodes reported removed
inline constexpr std::size_t Folders = 7;            // folders listed on disk
inline constexpr std::size_t Tasks = 8;              // scan tasks started
inline constexpr std::size_t Count = 9;
}  // namespace counter

using CounterValues = std::array<std::uint64_t, counter::Count>;

struct ScanCounters {
  std::array<std::atomic<std::uint64_t>, counter::Count> values{};

  void add(std::size_t index, std::uint64_t amount = 1) { values[index].fetch_add(amount, std::memory_order_relaxed); }
  void add_all(const CounterValues& other) {
    for (std::size_t i = 0; i < counter::Count; ++i)
      if (other[i] != 0) add(i, other[i]);
  }
  CounterValues snapshot() const {
    CounterValues out{};
    for (std::size_t i = 0; i < counter::Count; ++i) out[i] = values[i].load(std::memory_order_relaxed);
    return out;
  }
};

// One state of a comparison with the node of the entry in it.
struct ScanSide {
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  NodeId node = state::INVALID_NODE;

  bool has_node() const { return state && node != state::INVALID_NODE; }
};

// A link below the scanned tree: its mount path and the linked tree.
struct LinkMount {
  PathValue path;
  ScanSide linked;
};

// What the disk says of an entry.
namespace disk_kind {
inline constexpr std::uint8_t Directory = 0;
inline constexpr std::uint8_t Other = 1;  // a link or a special file
inline constexpr std::uint8_t File = 2;   // a regular file whose metadata was read
inline constexpr std::uint8_t Missing = 3;
}  // namespace disk_kind

struct DiskInfo {
  std::uint8_t kind = disk_kind::Missing;
  std::uint8_t executable = 0;  // 0 clear, 1 set, 2 unknown
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // milliseconds; 0 when unknown

  state::ObservedEntry observed() const;
};

// The shared record of one scan run.
struct ScanRun {
  std::filesystem::path working_tree;
  std::shared_ptr<const state::RepositoryFilter> filter = state::admit_all_filter();
  std::uint16_t request_flags = 0;  // filter evaluation bits of the walk
  std::shared_ptr<state_data::FileProbe> probe;
  state::DiffSender sender;
  std::shared_ptr<state::ReferenceStateCache> reference_cache = std::make_shared<state::ReferenceStateCache>();
  state::LinkOpener open_link;  // empty: links are not entered
  std::vector<PathValue> requested_paths;
  std::shared_ptr<state::SubtreeTaskBudget> budget;  // the shared diff budget unless a caller chose another
  bool merge_hint = false;  // the call's filter switch, passed on as the staging merge hint
  std::atomic<std::uint64_t> started_tasks{0};

  // Nodes of the working state that are neither on disk nor in the
  // reference state (added, then removed again): not reported; the caller
  // may drop them.
  std::mutex vanished_lock;
  std::vector<std::pair<state::SharedState, NodeId>> vanished;  // guarded by vanished_lock
  void add_vanished(const state::SharedState& s, NodeId node) {
    std::lock_guard guard(vanished_lock);
    vanished.emplace_back(s, node);
  }
};
using SharedScanRun = std::shared_ptr<ScanRun>;

// One entry under scan.
struct ScanEntry {
  ScanSide a;  // the working state, which receives marks and nodes
  ScanSide b;  // the reference state
  PathValue path;
  // The deepest folder of the path known in the working state: (bytes of the
  // path it covers, its node). Set for a scan started below the root.
  std::optional<std::pair<std::uint32_t, NodeId>> known_ancestor;
  std::optional<NodeId> parent;  // the working state's node of the parent folder, when known
  ScanMode mode = ScanMode::DiffOnly;
  std::optional<StageOptions> options;
  state::FilterState filter;
  std::uint16_t flags = 0;  // the entry's NodeFlags as the scan sees them
  bool skip_stage_check = false;
  bool modified_against_reference = false;
  std::shared_ptr<const std::vector<PathValue>> excluded;
  std::shared_ptr<const std::vector<LinkMount>> link_mounts;
  DiskInfo disk;
  // `disk` comes from the parent folder's listing, read just before: the
  // entry's task lists the folder without reading its status again (a
  // folder gone or replaced since then lists as empty).
  bool disk_listed = false;

  std::uint16_t node_flags() const { return options ? options->node_flags : 0; }
};

}  // namespace vossel::scan
