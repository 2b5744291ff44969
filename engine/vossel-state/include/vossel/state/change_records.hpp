#pragma once
// The node change record's own helpers: the root mapping that path
// resolution starts from, the current and previous paths a change reports,
// and the debug renderings that logs of changes and conflicts use.

#include <optional>
#include <string>

#include "vossel/state/node_change.hpp"

namespace vossel::state {

// The given repository and state at the root: the empty path and node 0,
// where path resolution in that state starts.
NodeMapping root_node_mapping(SharedChangeRepository repository, SharedState state);

// Node 0 (the root, never the subject of a change) and the invalid id both
// mean a side without a node.
inline bool side_has_node(const NodeMapping& mapping) {
  return mapping.node != ROOT_NODE && mapping.node != INVALID_NODE;
}

// The path the change applies to: the from path of a Delete, else the to path.
const PathValue& change_current_path(const NodeChange& change);

// The old path of a change that moves its node: the from side's path when
// that side has a node and a non-empty display text differing from the
// current path's; nothing otherwise.
std::optional<PathValue> change_previous_path(const NodeChange& change);

// Debug renderings, field by field in declaration-table order, as logs show
// them: `Flags(Merge | Conflict)`, addresses as hash "-" identity in
// lowercase hexadecimal, the repository as its identifier, the state as its
// address (read under the state's table lock), paths as display text.
std::string change_flags_debug(std::uint16_t flags);
std::string change_action_debug(std::uint16_t action);
std::string observed_entry_debug(const std::optional<ObservedEntry>& observed);
std::string node_mapping_debug(const NodeMapping& mapping);
std::string node_change_state_debug(const NodeChangeState& side);
std::string node_change_debug(const NodeChange& change);
// A source change and the target change it meets, as a two-element list.
std::string change_pair_debug(const NodeChange& source, const NodeChange& target);

}  // namespace vossel::state
