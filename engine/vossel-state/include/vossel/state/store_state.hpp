#pragma once
// Storing a state: writes what changed, in this order — the queued dirty node
// blocks (each with its name table), the node block list, the queued
// file-metadata blocks, their list, the tree header and last the state
// header — and gives the address of the stored state header, which names the
// whole state. A clean state writes nothing and gives its current address.
//
// Blocks are serialised from copies taken under their lock, so no block lock
// is held while the store is written. A block edited after its copy was
// taken keeps its dirty flag and queue entry, and the state stays dirty.
// Every error ends the store; nothing is undone, the queues stay, and the
// next store writes everything again.

#include <asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "vossel/state/state.hpp"

namespace vossel::state {

// Serialises one node block: compacts its name table when flag bit 2 says
// it holds unused bytes, stores the table (none when empty: the address is
// all zero), then the 49,280-byte image. Store errors carry the context
// "Failed to serialize node block".
asio::awaitable<StateResult<Hash32>> serialize_node_block(State& state, const StoreAccess& access,
                                                          const SharedNodeBlock& block);

asio::awaitable<StateResult<Hash32>> store_state(State& state, const StoreAccess& access);

// The head of the free-block chain (or the block at `index`), or nothing when
// the index is not below the block count.
asio::awaitable<StateResult<std::optional<std::pair<std::uint32_t, SharedNodeBlock>>>> get_free_chain_block(
    State& state, const StoreAccess& access, std::optional<std::uint32_t> index);

// A copy of the loaded tree header; `Internal` "Tree not loaded" without one.
StateResult<TreeHeader> copy_loaded_tree_header(const State& state);

}  // namespace vossel::state
