#pragma once
// Small steps every part of the scan shares: the mark requests of the scan
// modes, lenient node reads and the building and sending of change records.

#include <asio/awaitable.hpp>
#include <optional>

#include "vossel/diff/node_pair_change.hpp"
#include "vossel/scan/scan_types.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/node_marks.hpp"

namespace vossel::scan::detail {

namespace nf = state::node_flags;

// Walks that never enter links.
inline const state::LinkOpener kNoLinks{};

constexpr bool is_real_node(NodeId id) { return id != state::ROOT_NODE && id != state::INVALID_NODE; }

constexpr bool carries(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// A folder the filter holds back while a later rule may bring back
// something below it.
constexpr bool partly_admitted(const state::FilterState& filter, std::uint16_t request_flags) {
  return ((request_flags & 0x01) != 0 && filter.inclusion_pending != 0) ||
         ((request_flags & 0x02) != 0 && filter.exclusion_pending != 0);
}

// Whether a requested path of the run is `folder` or lies below it.
bool requested_at_or_below(const ScanRun& run, const PathValue& folder);

// The change mark of a handler: in Stage scans staged (node_flags & mask) |
// action, and the dirty bits unless the staging merges (then no ext value
// either); outside Stage scans only the dirty bits. Both forced.
state::MarkRequest change_mark(NodeId node, ScanMode mode, std::uint16_t node_flags, std::uint16_t staged_action,
                               std::uint16_t staged_mask, std::uint16_t dirty_bits);

// The Dirty trace on a folder that gained or lost something: no staged
// part, Dirty only where it is missing, no ext value.
state::MarkRequest trace_mark(NodeId folder);

asio::awaitable<StateResult<void>> mark(const ScanSide& side, const state::MarkRequest& request);

// The node's record; none for an invalid id, a block beyond the tree or a
// failed load.
asio::awaitable<std::optional<state::Node>> read_node_lenient(const ScanSide& side);

// The node's record; none only for an invalid id or a side without a state.
// A failed read is the error: a handler must not take a node it could not
// read for one that is not there.
asio::awaitable<StateResult<std::optional<state::Node>>> read_node_checked(const ScanSide& side);

// One side of a change record: the node (INVALID: none) with its record.
state::NodeChangeState change_side(const ScanSide& side, const PathValue& path, const ScanRun& run,
                                   const std::optional<state::Node>& record,
                                   std::optional<state::ObservedEntry> observed = std::nullopt);

// Sends a pair (and, for a folder added or deleted, its subtree).
asio::awaitable<StateResult<void>> send_pair(state::NodeChangeState from, state::NodeChangeState to,
                                             std::uint16_t action, std::uint16_t extra_flags, const ScanRun& run,
                                             const state::FilterState& filter = {});

// Reports the working node against the reference side of the same path:
// Add when the reference has none, Move with a rename path, else Keep. A
// failed read of either node is the error: a side it could not read is not
// taken for a side without the node.
asio::awaitable<StateResult<void>> report_node_checked(const ScanEntry& entry, const ScanRun& run,
                                                       std::uint16_t extra_flags,
                                                       const std::optional<PathValue>& rename_path = std::nullopt);

}  // namespace vossel::scan::detail
