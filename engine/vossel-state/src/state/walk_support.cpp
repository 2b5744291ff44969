/*
 * Helpers for code that walks the nodes of a state: they read a node's name, check a sibling list
 * for wrong parents and loops, and open the state behind a link node. Failures come back as error
 * results, so a walk can tell damage from a node it may skip.
 */
#include "vossel/state/walk_support.hpp"

#include <algorithm>
#include <limits>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

asio::awaitable<StateResult<std::optional<std::string>>> read_node_name(State& state, const StoreAccess& access,
                                                                        NodeId node, InvalidNameLog log) {
  auto block = co_await get_state_node_block_with_names(state, access, block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error().context("Node name"));
  // The checks of lookup_node_name_in_block without its own warning: the
  // skip below is the read's one line, and it names the check's finding.
  auto stored = lookup_stored_node_name_in_block(**block, slot_of(node));
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Node name"));
  if (auto valid = validate_node_name(*stored); !valid) {
    // A stored name that is no usable path segment leaves the node nameless;
    // anything else (a name that is not UTF-8, a name past the store) is damage.
    if (log == InvalidNameLog::Logged)
      VOSSEL_LOG(base::kLogError, kBlockLogTarget,
                 "Skipping node " + std::to_string(node) + " with invalid name: " + valid.error().display());
    // Success without a value: the caller must tell this nameless node from a failed read.
    co_return std::optional<std::string>{};
  }
  co_return std::optional<std::string>(std::move(*stored));
}

StateResult<void> check_node_parent_matches(std::uint32_t recorded_parent, NodeId node, NodeId expected_parent,
                                            SiblingCycleDetector& detector) {
  if (recorded_parent != expected_parent)
    return std::unexpected(
        StateErrorSet::make(error_set::InvalidNodeHierarchy{node, expected_parent, recorded_parent}));
  // The node itself stands in the recorded-parent place here, which tells a repeated sibling from
  // a wrong parent.
  if (detector.remembered && detector.remembered_node == node)
    return std::unexpected(StateErrorSet::make(error_set::InvalidNodeHierarchy{node, expected_parent, node}));
  // One node is remembered at a time, and the distance to the next one doubles until it spans the
  // loop. With a limit of 2 and siblings A, B, C, A, B, C, the third call remembers C and the
  // sixth finds it again. The detector must therefore serve one sibling list only, one call per
  // node in list order.
  if (detector.steps >= detector.step_limit) {
    detector.remembered = true;
    detector.remembered_node = node;
    // Doubling stops at the largest value; a wrapped limit would become small again and could miss
    // long loops.
    detector.step_limit = detector.step_limit > std::numeric_limits<std::uint32_t>::max() / 2
                              ? std::numeric_limits<std::uint32_t>::max()
                              : detector.step_limit * 2;
    detector.steps = 0;
  }
  ++detector.steps;
  return {};
}

LinkedStateRef linked_state_of(const Node& link) {
  LinkedStateRef ref;
  // A link's address field holds two values back to back: first the state's address, then the
  // repository.
  std::copy_n(link.address.begin(), ref.address.size(), ref.address.begin());
  std::copy_n(link.address.begin() + ref.address.size(), ref.repository.size(), ref.repository.begin());
  return ref;
}

asio::awaitable<StateResult<OpenedLink>> open_linked_state(const LinkOpener& open_link, const Node& link) {
  if (!open_link) co_return std::unexpected(internal_error("no way to open a linked repository"));
  const LinkedStateRef ref = linked_state_of(link);
  co_return co_await open_link(ref.repository, ref.address);
}

}  // namespace vossel::state
