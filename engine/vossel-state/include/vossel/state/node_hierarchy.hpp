#pragma once
// Checks shared by every walk over parent, child and sibling links of a
// state: Brent's cycle detector (constant memory, so a damaged looping chain
// always ends), the parent check of a chain walk, and the text of a
// directory's observed child chain for hierarchy messages.
//
// `CycleDetector` is a plain value owned by one walk. `copy_node_record`
// takes the block's read lock for one copy; nothing else here locks.

#include <asio/awaitable.hpp>
#include <string>

#include "vossel/state/state.hpp"

namespace vossel::state {

struct CycleDetector {
  bool remembered = false;
  NodeId remembered_node = 0;
  std::uint32_t steps = 0;
  std::uint32_t step_limit = 1;

  // True when `node` is the remembered node (the walk loops). Otherwise,
  // when the steps counted so far reach the limit, remembers `node`, doubles
  // the limit and starts counting again; then counts this step. The count is
  // compared before it is raised, so every walk that meets a loop names the
  // same node in its error.
  bool step(NodeId node) {
    if (remembered && node == remembered_node) return true;
    if (steps >= step_limit) {
      remembered = true;
      remembered_node = node;
      step_limit = step_limit < 0x80000000u ? step_limit * 2 : 0xFFFFFFFFu;
      steps = 0;
    }
    ++steps;
    return false;
  }
};

inline StateErrorSet hierarchy_error(NodeId node, NodeId expected_parent, NodeId actual_parent,
                                     std::source_location loc = std::source_location::current()) {
  return StateErrorSet::make(error_set::InvalidNodeHierarchy{node, expected_parent, actual_parent}, loc);
}

// Success when `recorded_parent` is `expected_parent` and the detector has
// not met `node` before (it then steps); else `InvalidNodeHierarchy`
// (node, expected parent, recorded parent or the remembered node).
StateResult<void> check_node_parent_matches(NodeId recorded_parent, NodeId node, NodeId expected_parent,
                                            CycleDetector& detector);

// The record in `slot` (below 512), copied under the block's read lock.
inline Node copy_node_record(const NodeBlock& block, std::uint32_t slot) { return block.read_node(slot); }

// The ids of `directory`'s chain joined by " -> "; "<empty>" without a
// child, " -> …(truncated)" after 64 ids, " -> <unreadable>" where a block
// cannot be read and "<parent block unreadable>" when the directory's own
// cannot. Never fails.
asio::awaitable<std::string> collect_child_chain(State& state, const StoreAccess& access, NodeId directory);

}  // namespace vossel::state
