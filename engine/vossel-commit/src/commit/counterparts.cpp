/*
 * Finds the node of one state tree that corresponds to a node of another. A match by node id is
 * tried first, which needs at most one record of the other tree; a lookup of the node's path
 * follows only if that finds nothing. An empty result means there is no counterpart, while an
 * error means that a tree could not be read, and callers have to keep the two apart.
 */
#include "vossel/commit/counterparts.hpp"

#include <algorithm>
#include <string>

#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/state_snapshot.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using state::NodeId;
using state::StateResult;
using Found = std::optional<NodeId>;

// The identifier is the part of the address from byte 32 on; the bytes before it are ignored.
bool identifier_is_zero(const state::NodeAddress& address) {
  return std::all_of(address.begin() + 32, address.end(), [](std::uint8_t b) { return b == 0; });
}

// Addresses that differ only in bytes 0 to 31 count as the same identifier.
bool same_identifier(const state::NodeAddress& a, const state::NodeAddress& b) {
  return std::equal(a.begin() + 32, a.end(), b.begin() + 32);
}

}  // namespace

// The block count must be that of the other tree, since it bounds the id lookup there.
asio::awaitable<StateResult<Found>> find_node_counterpart(const state::StoreAccess& access, state::State& tree,
                                                          NodeId node, state::State& other,
                                                          std::uint32_t other_block_count) {
  auto record = co_await state::read_state_node(tree, access, node);
  if (!record) co_return std::unexpected(std::move(record).error().context("Failed reading a node to find its counterpart"));
  auto by_id = co_await match_counterpart_by_id(access, *record, node, other, other_block_count);
  // An error or a match ends the search; only a successful empty result goes on to the path. The
  // test is on the optional, so a found node with id 0 still counts as found.
  if (!by_id || *by_id) co_return by_id;
  co_return co_await match_counterpart_by_path(access, tree, node, other);
}

// With a block count of 4, a node in block 4 or above returns empty without a read. A zero
// identifier is refused because it would equal that of any other file without one.
asio::awaitable<StateResult<Found>> match_counterpart_by_id(const state::StoreAccess& access,
                                                            const state::Node& record, NodeId node,
                                                            state::State& other, std::uint32_t other_block_count) {
  // Decided from the record alone where it can be: nothing of the other tree
  // is read for a node that cannot match by id.
  if (state::block_index_of(node) >= other_block_count || !record.is_file() || identifier_is_zero(record.address))
    co_return Found{};
  auto there = co_await state::read_state_node(other, access, node);
  if (!there)
    co_return std::unexpected(std::move(there).error().context("Failed reading the node of the same ID in the other tree"));
  // The same id alone proves nothing, as the slot may hold another node in the other tree, so the
  // identifiers must agree too.
  if (there->is_file() && same_identifier(there->address, record.address)) co_return Found{node};
  co_return Found{};
}

asio::awaitable<StateResult<Found>> match_counterpart_by_path(const state::StoreAccess& access, state::State& tree,
                                                              NodeId node, state::State& other) {
  auto path = co_await state::get_state_node_path(tree, access, node);
  if (!path)
    co_return std::unexpected(std::move(path).error().context("Failed reading the path of a node to find its counterpart"));
  auto found = co_await find_current_node_at_path(access, other, *path);
  if (!found) co_return std::unexpected(std::move(found).error().context("Failed reading the node at a path in the other tree"));
  co_return *found;
}

asio::awaitable<StateResult<Found>> find_current_node_at_path(const state::StoreAccess& access, state::State& tree,
                                                              std::string_view path) {
  // A node behind a link lives in the linked state, never in `tree`: the
  // lookup stops at the link instead of opening the linked repository.
  const state::LinkOpener stop_at_links = [](const state::RepositoryId&,
                                             const state::Hash32&) -> asio::awaitable<StateResult<state::OpenedLink>> {
    // Reporting NodeNotFound makes a path that crosses a link end as an empty result below, not as
    // a failure.
    co_return std::unexpected(state::StateErrorSet::make(error_set::NodeNotFound{}));
  };
  auto ref = co_await state::find_node_by_path(tree, access, path, stop_at_links);
  if (!ref) {
    if (ref.error().is<error_set::NodeNotFound>()) co_return Found{};
    co_return std::unexpected(std::move(ref).error());
  }
  // The root is never offered as a counterpart, even when the path resolves to it.
  if (ref->node == state::ROOT_NODE || ref->node == state::INVALID_NODE) co_return Found{};
  const state_data::StateSnapshot snapshot{ref->node, ref->repository, ref->state};
  if (state_data::state_snapshot_is_stale(snapshot, access, tree)) co_return Found{};
  co_return Found{ref->node};
}

}  // namespace vossel::commit
