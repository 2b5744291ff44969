#pragma once
// The work item of a realization's addition phase: what its producer sends to
// the subtree realizer, one per change that is not a Delete. Plain value,
// owned by whoever holds it.

#include "vossel/state/node.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::state {

struct RealizeItem {
  NodeChange change;
  // The record of the change's `to` node, with the `to` side's mode: the
  // change may carry a mode (a local executable bit kept) that the stored
  // record does not.
  Node node;
};

inline RealizeItem make_realize_item(NodeChange change, Node to_node) {
  to_node.mode = change.to.mode;
  return RealizeItem{std::move(change), to_node};
}

}  // namespace vossel::state
