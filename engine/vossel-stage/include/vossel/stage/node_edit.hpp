#pragma once
// Edits of single node records in place, for staging, restore, unstaging,
// link and merge code that change what one node says without rebuilding the
// tree: a file's content address, size and mode, or a link's target
// (`update_node_in_place`, from the state tree). Each holds the exclusive lock
// of the node's block (already loaded by the caller) only for its check and
// write; a write marks the block changed and queues it with the state once.
//
// A caller reads a node, does slow work (hashing, writing the file), then
// edits. Meanwhile another task may have discarded, moved or renamed the
// node, so the edit first checks that the slot still holds the node the
// caller read: live, under `expected_parent`, named with `expected_name_hash`.
// When it does not, nothing is written and the edit says so with
// `NodeNotFound`; a silent success would let the caller believe the staged
// tree records content that it never took.

#include <cstdint>

#include "vossel/path/path_text.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/state.hpp"

namespace vossel::stage {

using state::NodeId;
using state::StateResult;

// Replaces address, size and mode of `node` (held by `block`).
StateResult<void> update_node_record_in_place(state::State& state, const state::SharedNodeBlock& block, NodeId node,
                                              NodeId expected_parent, std::uint64_t expected_name_hash,
                                              const state::NodeAddress& address, std::uint64_t size,
                                              std::uint16_t mode);

// Replaces size and mode of `node`; the address stays.
StateResult<void> update_node_size_and_mode_in_place(state::State& state, const state::SharedNodeBlock& block,
                                                     NodeId node, NodeId expected_parent,
                                                     std::uint64_t expected_name_hash, std::uint64_t size,
                                                     std::uint16_t mode);

// A link's pin or whole target: `NodeNotFound` for a discarded node,
// `InvalidArguments` "node {} is not a link" for any other kind.
using state::LinkTargetUpdate;
using state::update_node_in_place;

// Whether one of two repository paths is the other or lies below it; the
// empty path overlaps every path ("a/b" and "a/bc" do not overlap).
using path::vossel_paths_overlap;

}  // namespace vossel::stage
