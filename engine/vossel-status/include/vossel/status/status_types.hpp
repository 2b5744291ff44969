#pragma once
// What the parts of one status run share and report: the path event (kind
// 154) for one changed path, the seven statistics counters, the flags handed
// to the path examination, the layer records, and the count's targets.
//
// A change record's side A is its `from` side (the recorded state), side B
// its `to` side (the working side).
//
// `StatusStatistics` is shared by every task of a run; its counters take
// atomic additions and are read once those tasks have ended.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/filter/result_cache.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::status {

using error_set::StatusError;
template <class T>
using StatusResult = std::expected<T, StatusError>;

inline constexpr const char* kStatusLogTarget = "vossel_revision::repository::status";
inline constexpr std::uint32_t kStatusRevisionEvent = 153;
inline constexpr std::uint32_t kStatusPathEvent = 154;
inline constexpr std::uint32_t kStatusSizeEvent = 155;
inline constexpr std::uint32_t kStatusSummaryEvent = 156;

// Path lookups of a status stay in the state they start in.
inline const state::LinkOpener kNoLinkCrossing{};

using VosselRepositoryStatusPathEventData = storage::VosselRepositoryStatusPathEventData;

// The seven counters in event 156's order.
struct StatusStatistics {
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> deleted{0};
  std::atomic<std::uint64_t> modified{0};
  std::atomic<std::uint64_t> moved{0};
  std::atomic<std::uint64_t> copied{0};
  std::atomic<std::uint64_t> hash_checks{0};
  std::atomic<std::uint64_t> mtime_matches{0};
};
std::shared_ptr<StatusStatistics> new_status_statistics();

using VosselRepositoryStatusSummaryEventData = storage::VosselRepositoryStatusSummaryEventData;
VosselRepositoryStatusSummaryEventData read_status_statistics(const StatusStatistics& statistics);

using VosselRepositoryStatusSizeEventData = storage::VosselRepositoryStatusSizeEventData;

// The path event of `change` with `size`: side A's path for a delete, else
// side B's; the node kind from side B's flags when the change is an add or
// a move or side B has a node, else side A's; the old path for a move with
// a non-empty side A path.
VosselRepositoryStatusPathEventData build_path_status_event(const state::NodeChange& change, std::uint64_t size);
void emit_path_status_event(VosselRepositoryStatusPathEventData event);

// 1 added, 2 deleted, 3 moved, 4 copied; every other kind counts modified.
void count_change_kind(StatusStatistics& statistics, std::uint16_t change_kind);

// What the path examination is asked to do.
struct StatusFlags {
  bool staged = false;        // `staged` and a staged state is present
  bool verify_dirty = false;  // `check_dirty` and the provider does not force a full scan
  bool scan_all = false;      // `scan` or the provider forces a full scan
  bool scan = false;          // `scan`
};

// A configured layer with its repository and states.
struct LayerStatusEntry {
  config::Layer config;
  std::shared_ptr<const state::StoreAccess> access;  // the layer repository's
  state::SharedState current;
  state::SharedState staged;
};

// A layer whose source path was found in its staged state.
struct LayerMount {
  std::string mount_path;
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState state;
  state::NodeId source = state::INVALID_NODE;
  std::string source_path;  // where `source` lies in the layer's tree
};

// One directory for the size count to list.
struct CountTarget {
  state::PathValue path;
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  state::NodeId node = state::ROOT_NODE;
  filter::FilterPosition position{};  // the repository filter's at `path`
};

}  // namespace vossel::status
