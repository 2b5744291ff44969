#pragma once
// Small steps shared by the walks that read a state's tree node by node (the
// dirty-node walk, the dirty subtree collection and the state dump): reading
// a node's name for a path, and checking that a child belongs to the folder
// being listed while detecting a looping sibling chain in constant memory.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

// How read_node_name treats a stored name that is no usable path segment.
enum class InvalidNameLog { Logged, Quiet };

// The node's name, loaded with its block's name table. Nothing when the name
// cannot be used in a path (not a valid component; logged unless `log` is
// Quiet, for callers whose only log line is their own); other name damage and
// block loading errors are returned, with the context "Node name".
asio::awaitable<StateResult<std::optional<std::string>>> read_node_name(State& state, const StoreAccess& access,
                                                                        NodeId node,
                                                                        InvalidNameLog log = InvalidNameLog::Logged);

// The state a link node designates: its address holds the linked state's
// address, then the linked repository's id.
struct LinkedStateRef {
  RepositoryId repository{};
  Hash32 address{};
};
LinkedStateRef linked_state_of(const Node& link);

// Opens the state `link` designates; an empty opener fails with "no way to
// open a linked repository"; the opener's errors pass.
asio::awaitable<StateResult<OpenedLink>> open_linked_state(const LinkOpener& open_link, const Node& link);

// Brent's cycle detection over one sibling chain.
struct SiblingCycleDetector {
  bool remembered = false;
  NodeId remembered_node = 0;
  std::uint32_t steps = 0;
  std::uint32_t step_limit = 1;
};

// Success when `recorded_parent` is `expected_parent` and the chain has not
// come back to its remembered node; else `InvalidNodeHierarchy` (node,
// expected parent, recorded parent or the remembered node). Counts the step.
StateResult<void> check_node_parent_matches(std::uint32_t recorded_parent, NodeId node, NodeId expected_parent,
                                            SiblingCycleDetector& detector);

}  // namespace vossel::state
