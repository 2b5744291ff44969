/*
 * Builds the per-side records that a diff passes around, and reads nodes by id. An entry pairs a
 * location (repository, state, path, node id) with the node's address, flags and mode; a side
 * without a node keeps its location and carries INVALID_NODE. Callers that already hold the node
 * fill the entry directly, others have it read from the store.
 */
#include "vossel/diff/node_entry.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::diff {

asio::awaitable<std::optional<state::Node>> try_read_state_node(state::State& state, const state::StoreAccess& access,
                                                                state::NodeId id) {
  if (id == state::INVALID_NODE) co_return std::nullopt;
  auto tree = co_await state::load_state_tree_header(state, access);
  // The id may come from another state, so it can lie past this tree's end: with a block_count of
  // 4, block index 3 is read and 4 yields none.
  if (!tree || state::block_index_of(id) >= tree->block_count) co_return std::nullopt;
  auto node = co_await state::read_state_node(state, access, id);
  if (!node) co_return std::nullopt;
  co_return *node;
}

state::NodeChangeState absent_node_entry(state::SharedChangeRepository repository, state::SharedState state,
                                         state::PathValue path) {
  state::NodeChangeState side;
  side.mapping = {std::move(repository), std::move(state), std::move(path), state::INVALID_NODE};
  return side;
}

state::NodeChangeState node_entry(state::SharedChangeRepository repository, state::SharedState state,
                                  state::PathValue path, state::NodeId id, const state::Node& node) {
  state::NodeChangeState side;
  side.mapping = {std::move(repository), std::move(state), std::move(path), id};
  side.address = node.address;
  side.flags = node.flags;
  side.mode = node.mode;
  return side;
}

asio::awaitable<state::NodeChangeState> open_state_node_entry(state::SharedChangeRepository repository,
                                                              state::SharedState state, state::PathValue path,
                                                              state::NodeId node) {
  // Repository and state are copied here because both are still dereferenced below.
  state::NodeChangeState side = absent_node_entry(repository, state, std::move(path));
  side.mapping.node = node;
  if (node == state::INVALID_NODE || !repository || !repository->access) co_return side;
  auto read = co_await state::read_state_node(*state, *repository->access, node);
  // After a failed read the entry still names the node, but address, flags and mode keep their
  // defaults.
  if (read) {
    side.address = read->address;
    side.flags = read->flags;
    side.mode = read->mode;
  }
  co_return side;
}

}  // namespace vossel::diff
