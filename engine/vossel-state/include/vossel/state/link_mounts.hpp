#pragma once
// Where a state's links are mounted in the working tree. A state's link list
// (link_list.hpp) names, for each link, the node that mounts the linked
// repository; these helpers turn those nodes into repository paths below a
// stop node and gather them, for one state or several.
//
// Reads only; safe to run in parallel on one state.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

// The path of `node` below `stop` (the root gives the empty path); nothing
// when `node` does not lie below `stop`. Name and hierarchy failures are the
// result.
asio::awaitable<StateResult<std::optional<PathValue>>> get_state_node_path_value(State& state,
                                                                                 const StoreAccess& access,
                                                                                 NodeId node, NodeId stop);

// The mount path of each link of `state` that lies strictly below `stop`,
// joined onto `base`, in link-list order. A link whose node resolves to no
// path is passed over (a failure to resolve it is logged at information
// level, "Link {} node {} resolves no mount path: {}"); a link list that
// cannot be read fails ("Failed to read state data").
asio::awaitable<StateResult<std::vector<PathValue>>> collect_link_mount_paths(State& state, const StoreAccess& access,
                                                                              const PathValue& base, NodeId stop);

struct LinkMountSource {
  SharedState state;
  std::shared_ptr<const StoreAccess> access;
  NodeId stop = ROOT_NODE;
};

// collect_link_mount_paths over each source in order, keeping the first
// path of each display text. The first failure is the result.
asio::awaitable<StateResult<std::vector<PathValue>>> collect_distinct_link_mount_paths(
    std::span<const LinkMountSource> sources, const PathValue& base);

}  // namespace vossel::state
