#pragma once
// Where a state's links are mounted in the working tree, under the names the
// state-data callers use; the helpers live with the state tree, whose own
// working-tree diff gathers the same mounts.

#include "vossel/state/link_mounts.hpp"

namespace vossel::state_data {

using state::NodeId;
using state::PathValue;
using state::StateResult;

using state::collect_distinct_link_mount_paths;
using state::collect_link_mount_paths;
using state::get_state_node_path_value;
using state::LinkMountSource;

}  // namespace vossel::state_data
