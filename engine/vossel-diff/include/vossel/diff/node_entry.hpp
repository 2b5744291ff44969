#pragma once
// Node entries: one node of one state with everything a diff compares (the
// `NodeChangeState` of a change record), and the lenient node read the diff
// uses to look at a slot of another state.

#include <asio/awaitable.hpp>
#include <optional>

#include "vossel/state/node_change.hpp"

namespace vossel::diff {

// The record of `id`, or nothing: for INVALID, for an id whose block lies
// past the state's block count, and when the tree header or the block cannot
// be loaded (the error is dropped: callers use this only to ask "is that slot
// something").
asio::awaitable<std::optional<state::Node>> try_read_state_node(state::State& state, const state::StoreAccess& access,
                                                                state::NodeId id);

// The entry of `node` at `path`. Never fails: a node that cannot be read
// gives an all-zero address, flags 0 and mode 0 (INVALID likewise).
asio::awaitable<state::NodeChangeState> open_state_node_entry(state::SharedChangeRepository repository,
                                                              state::SharedState state, state::PathValue path,
                                                              state::NodeId node);

// An entry for a side without a node at `path`.
state::NodeChangeState absent_node_entry(state::SharedChangeRepository repository, state::SharedState state,
                                         state::PathValue path);

// An entry from a record already read.
state::NodeChangeState node_entry(state::SharedChangeRepository repository, state::SharedState state,
                                  state::PathValue path, state::NodeId id, const state::Node& node);

}  // namespace vossel::diff
