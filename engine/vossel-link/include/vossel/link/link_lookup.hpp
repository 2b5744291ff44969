#pragma once
// Naming a link by its path in a state: a lookup that only tells whether a
// link is there, one that requires a link, and the check of the per-link
// message paths a commit or merge request carries. Paths are looked up with
// the state's path lookup, which crosses links on the way; only the node at
// the path's end must be a link.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/link/link_records.hpp"

namespace vossel::link {

struct FoundLink {
  state::Node node;
  NodeId id = state::INVALID_NODE;
};

struct ResolvedLink {
  state::Node node;
  NodeId id = state::INVALID_NODE;
  std::shared_ptr<const state::StoreAccess> access;  // of the repository holding the node
  state::SharedState state;                         // the state holding it
  LinkListEntry entry;
  std::shared_ptr<const state::StoreAccess> linked_access;  // of the linked repository
};

// Nothing for a missing path, the root, a node of another repository or a
// node that is not a link; a lookup failure other than "Node not found" gets
// "Failed resolving link path", an unreadable node "Failed deserializing state".
asio::awaitable<StateResult<std::optional<FoundLink>>> find_link_at_path(const LinkOpener& open_link,
                                                                         state::State& state,
                                                                         const state::StoreAccess& access,
                                                                         std::string_view path);

// The link at `path`: lookup failure "Invalid path"; no node (root) "invalid
// path: {path}"; not a link "Path is not a link: {path}"; no list entry
// "Failed to find link"; states that cannot be opened "Failed deserializing
// state".
asio::awaitable<StateResult<ResolvedLink>> resolve_link_at_path(const LinkOpener& open_link,
                                                                state::SharedState state,
                                                                std::shared_ptr<const state::StoreAccess> access,
                                                                std::string_view path);

// `resolve_link_at_path` for one message path: a path naming no link
// ("Node not found", "invalid path", "Path is not a link") becomes "Link
// message path '{}' does not match any linked repository"; other failures get
// "resolving link message path {}".
asio::awaitable<StateResult<ResolvedLink>> resolve_link_message_path(const LinkOpener& open_link,
                                                                     state::SharedState state,
                                                                     std::shared_ptr<const state::StoreAccess> access,
                                                                     std::string_view path);

// All message paths, in their order; the first failure ends the check.
asio::awaitable<StateResult<std::vector<ResolvedLink>>> resolve_link_message_paths(
    const LinkOpener& open_link, state::SharedState state, std::shared_ptr<const state::StoreAccess> access,
    const std::vector<std::string>& paths);

}  // namespace vossel::link
