/*
 * Checks the links of child chains during a walk and turns a chain into text for error messages.
 */
#include "vossel/state/node_hierarchy.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

// A foreign parent is reported before a loop. The detector must be the same for the whole chain
// and stepped once per node.
StateResult<void> check_node_parent_matches(NodeId recorded_parent, NodeId node, NodeId expected_parent,
                                            CycleDetector& detector) {
  if (recorded_parent != expected_parent) return std::unexpected(hierarchy_error(node, expected_parent, recorded_parent));
  if (detector.step(node)) return std::unexpected(hierarchy_error(node, expected_parent, detector.remembered_node));
  return {};
}

// Gives text where other walks give an error, for example "5 -> 8 -> <unreadable>".
asio::awaitable<std::string> collect_child_chain(State& state, const StoreAccess& access, NodeId directory) {
  auto block = co_await get_state_node_block(state, access, block_index_of(directory));
  if (!block) co_return "<parent block unreadable>";
  NodeId next = copy_node_record(**block, slot_of(directory)).child;
  if (is_no_node(next)) co_return "<empty>";
  std::string text;
  for (int count = 0; !is_no_node(next); ++count) {
    // The cap of 64 ids also ends the walk on a looping chain.
    if (count == 64) {
      text += " -> …(truncated)";
      break;
    }
    if (count > 0) text += " -> ";
    text += std::to_string(next);
    auto holder = co_await get_state_node_block(state, access, block_index_of(next));
    if (!holder) {
      text += " -> <unreadable>";
      break;
    }
    next = copy_node_record(**holder, slot_of(next)).sibling;
  }
  co_return text;
}

}  // namespace vossel::state
