/*
 * Works out the paths at which a state's links are mounted. The links come from the state's link
 * list, each local node is turned into a path up to a stop node, and that path is joined to a base
 * path. The distinct variant runs this over several states in turn and merges the results.
 */
#include "vossel/state/link_mounts.hpp"

#include <string>
#include <unordered_set>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

asio::awaitable<StateResult<std::optional<PathValue>>> get_state_node_path_value(State& state,
                                                                                 const StoreAccess& access,
                                                                                 NodeId node, NodeId stop) {
  auto built = co_await build_node_path(state, access, node, stop);
  if (!built) co_return std::unexpected(std::move(built).error());
  // No path is a normal outcome, kept apart from an error by an empty optional.
  if (!*built) co_return std::optional<PathValue>{};
  co_return std::optional<PathValue>{path::new_shared_path_pair(std::move(**built))};
}

asio::awaitable<StateResult<std::vector<PathValue>>> collect_link_mount_paths(State& state, const StoreAccess& access,
                                                                              const PathValue& base, NodeId stop) {
  auto links = co_await get_state_data(state, access);
  if (!links) co_return std::unexpected(std::move(links).error());
  std::vector<PathValue> out;
  for (const auto& link : *links) {
    auto path = co_await get_state_node_path_value(state, access, link.local_node, stop);
    // One link that cannot be resolved must not cost the others, so it is logged and left out.
    // Only a failure to read the list itself ends the call.
    if (!path) {
      VOSSEL_LOG(base::kLogInfo, kStateLogTarget,
                 "Link " + hex_lower(link.link_id) + " node " + std::to_string(link.local_node) +
                     " resolves no mount path: " + path.error().display());
      continue;
    }
    // A link with no path, or one at the root, adds no mount path of its own.
    if (!*path || (*path)->is_root()) continue;
    out.push_back(path::new_shared_path_pair(path::vossel_path_join_child(base, path::path_ref_as_str(**path))));
  }
  co_return out;
}

asio::awaitable<StateResult<std::vector<PathValue>>> collect_distinct_link_mount_paths(
    std::span<const LinkMountSource> sources, const PathValue& base) {
  std::vector<PathValue> out;
  std::unordered_set<std::string> seen;
  for (const auto& source : sources) {
    auto paths = co_await collect_link_mount_paths(*source.state, *source.access, base, source.stop);
    if (!paths) co_return std::unexpected(std::move(paths).error());
    // The first occurrence wins and the order is kept: x, y from one source and y, z from the next
    // give x, y, z. The set gets its own copy of the text before p is moved.
    for (auto& p : *paths)
      if (seen.insert(std::string(path::path_ref_as_str(p))).second) out.push_back(std::move(p));
  }
  co_return out;
}

}  // namespace vossel::state
