#pragma once
// The two records of every link of a state: the link node (flag `Link`; its
// `child` names the source node inside the pinned state of the linked
// repository; its address holds the pin and then the linked repository id)
// and the link's entry in the state's link list (state/link_list.hpp: 76
// bytes, identified by link id and local node). This file adds the
// state-wide queries built on them: the list with its context, the source
// path a link exposes, the links of a state with their paths, and the check
// that two mounts of one repository do not expose overlapping subtrees.
//
// Nothing here spawns tasks or takes a lock of its own; the state code locks
// the cached list and the node blocks.

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/state/link_list.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"

namespace vossel::link {

using state::LinkOpener;
using state::NodeId;
using state::RepositoryId;
using state::StateResult;
using LinkListEntry = state::StateLink;

inline constexpr const char* kLinkLogTarget = "vossel_revision::link";
inline constexpr std::uint32_t kAutoFollowDisabled = 0x1;  // bit 0 of link_flags

// The pin (the linked repository's state id) and the linked repository id of
// a link node.
state::Hash32 link_node_pin(const state::Node& node);
RepositoryId link_node_repository(const state::Node& node);

// The state's entries in list order; a read failure carries "Failed to list
// links". An all-zero list address is the empty list.
asio::awaitable<StateResult<std::vector<LinkListEntry>>> list_links(state::State& state,
                                                                   const state::StoreAccess& access);

// The source path the link node `node` exposes: the path of its `child` in
// the linked repository's state named by its pin (opened through `open_link`;
// failure: "Failed deserializing state"; a path that cannot be built:
// "Failed resolving link node"). The root is the empty path.
asio::awaitable<StateResult<std::string>> resolve_link_source_path(const LinkOpener& open_link,
                                                                   const state::Node& node);

struct StateLinkInfo {
  std::string path;  // the link node's path in the state
  LinkListEntry entry;
  bool is_link = false;  // the node still carries the Link flag
  NodeId source_node = 0;
};

// The state's links with their paths, in list order. An entry whose node has
// no path or was deleted is skipped (debug "Skipping link registry entry for
// node {} with no resolvable path: {}"); a node that cannot be read fails
// with "Failed to read link node".
asio::awaitable<StateResult<std::vector<StateLinkInfo>>> collect_state_links(state::State& state,
                                                                            const state::StoreAccess& access);

// Equal texts never conflict; otherwise they conflict when one lies inside
// the other (the empty path overlaps everything).
bool link_source_paths_conflict(std::string_view a, std::string_view b);

// Succeeds when no other mount of `link_id` in the state (every entry but
// the one at `excluded_node`) exposes a subtree overlapping `source_path`.
// Nodes that are unreadable, deleted or no link are skipped (debug
// "Skipping unresolvable link node {}"); a conflict fails with "source path
// {} overlaps the link already mounted at {} from source path {}" (empty
// paths written "/").
asio::awaitable<StateResult<void>> check_link_source_overlap(const LinkOpener& open_link, state::State& state,
                                                             const state::StoreAccess& access,
                                                             const RepositoryId& link_id, std::string_view source_path,
                                                             NodeId excluded_node);

// Rewrites link node `node` to `pin` (keeping its source node and linked
// repository) and its list entry's signature and branch; the first failing
// step's error, nothing undone. A discarded node is refused.
asio::awaitable<StateResult<void>> repin_link_node(state::State& state, const state::StoreAccess& access, NodeId node,
                                                   const RepositoryId& link_id, const state::Hash32& pin,
                                                   const std::array<std::uint8_t, 16>& branch);

}  // namespace vossel::link
