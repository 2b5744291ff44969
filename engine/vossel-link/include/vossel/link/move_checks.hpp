#pragma once
// A move or copy may not take a path into a linked repository, out of one or
// within one, nor move a link node itself: the staging of a move checks its
// source and destination here before it relocates anything, so a refused
// move leaves the staged state untouched.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vossel/link/link_records.hpp"

namespace vossel::link {

// "Moving or copying a path into, out of or within a link, or a link's
// mount, at {path}".
state::StateErrorSet move_across_link_error(std::string_view path);

// The node at `path` when it lies in `state` itself and is not a link node.
// The lookup crosses links through `open_link`, so a path inside a linked
// repository is seen and refused; lookup failures (a missing path
// `NodeNotFound` among them) are returned as they are.
asio::awaitable<StateResult<NodeId>> check_move_path_outside_links(const LinkOpener& open_link, state::State& state,
                                                                   const state::StoreAccess& access,
                                                                   std::string_view path);

// The destination's node when the path exists (checked as above); none when
// it does not: then its nearest existing ancestor (the root at the latest)
// passes the same checks, so a destination inside a linked repository is
// refused even before it exists.
asio::awaitable<StateResult<std::optional<NodeId>>> find_move_destination_node(const LinkOpener& open_link,
                                                                               state::State& state,
                                                                               const state::StoreAccess& access,
                                                                               std::string_view path);

// Carries the moved node's staged (0x7ff0) and dirty (0x3e8) bits to `node`
// and its ancestors; nothing for the root or when `node` is `previous_parent`.
asio::awaitable<StateResult<void>> mark_moved_node_ancestors(state::State& state, const state::StoreAccess& access,
                                                             NodeId node, NodeId previous_parent,
                                                             std::uint16_t moved_flags,
                                                             std::optional<std::uint32_t> ext_value = std::nullopt);

}  // namespace vossel::link
