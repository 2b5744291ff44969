#pragma once
// Which node of another tree stands for a node of this one. Node ids are
// slot ids and need not name the same file in two trees, so the id is
// trusted only when both nodes are files with the same address identifier
// (the 16 bytes after the content hash); otherwise the node's path decides.
//
// Everything here only reads: node records are copied under their block's
// read lock, and both trees may be in use by other tasks meanwhile. Errors
// are the state tree's, with one context frame per failing step.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vossel/state/node.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

// The counterpart in `other` of `node` of `tree`, or none. `other_block_count`
// is the node block count of `other`'s tree header: ids in blocks past it are
// never read there.
asio::awaitable<state::StateResult<std::optional<state::NodeId>>> find_node_counterpart(
    const state::StoreAccess& access, state::State& tree, state::NodeId node, state::State& other,
    std::uint32_t other_block_count);

// `node` itself when `record` (its record in its own tree) is a file with a
// non-zero address identifier and the node of the same id in `other` is a
// file with the same identifier; none otherwise.
asio::awaitable<state::StateResult<std::optional<state::NodeId>>> match_counterpart_by_id(
    const state::StoreAccess& access, const state::Node& record, state::NodeId node, state::State& other,
    std::uint32_t other_block_count);

// The node of `other` at `node`'s path in `tree`, or none.
asio::awaitable<state::StateResult<std::optional<state::NodeId>>> match_counterpart_by_path(
    const state::StoreAccess& access, state::State& tree, state::NodeId node, state::State& other);

// The node at `path` in `tree`, or none: a missing path, the root and a node
// that lies in another state (behind a link) are all "none", not failures.
asio::awaitable<state::StateResult<std::optional<state::NodeId>>> find_current_node_at_path(
    const state::StoreAccess& access, state::State& tree, std::string_view path);

}  // namespace vossel::commit
