#pragma once
// Node slots: handing out a slot for a new node, writing the new record and
// its name, and handing a slot back.
//
// A slot moves: free (on its block's free list, or above the high-water
// mark) -> grabbed (zeroed, `Discarded`) -> written (`write_new_node`, still
// `Discarded`) -> attached (the attach step clears `Discarded`) -> discarded
// -> freed. Blocks with free slots form a chain from the tree header's
// first-free-block index through each block's next-free-block link.
//
// Locks: the node allocation permit (`State::allocation_permit`) serialises
// the slow paths (changing the chain, appending blocks) and freeing; the fast
// path takes one block lock and no permit. Where the block-table lock and a
// block lock are held together, the table lock is taken first; the dirty
// queue is appended only after the block lock is released.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vossel/state/state.hpp"

namespace vossel::state {

inline constexpr const char* kSlotsLogTarget = "vossel_revision::state::node::slots";

// The permit, held until the guard is dropped; `Internal` "node allocation
// semaphore is closed: {}" when the wait was cancelled.
asio::awaitable<StateResult<storage::AsyncMutex::Guard>> acquire_node_allocation_permit(State& state);

// A node id whose slot is reserved for the caller (record zeroed, `flags` =
// `Discarded`). May load blocks and append one.
asio::awaitable<StateResult<NodeId>> grab_node_slot(State& state, const StoreAccess& access);

// The step of `grab_node_slot` that needs no wait: a slot of the chain's
// first block when that block is in memory and has one. INVALID when the
// grab needs the slow path (`grab_node_slot` then decides as if this had not
// run); else the id, with its block in `block`.
NodeId grab_loaded_node_slot(State& state, SharedNodeBlock& block);
// Takes a slot of `block` (the most recently freed first, else the one at
// the high-water mark) under the block's exclusive lock; INVALID when the
// block is full or the slot taken was the root's. Never suspends.
NodeId grab_node_unused(State& state, const SharedNodeBlock& block, std::uint32_t block_index);

// Appends a new empty block (dirty, queued) and raises the tree's block
// count; `Oversized` "tree block count limit reached: 1000000" at the limit.
StateResult<std::pair<std::uint32_t, SharedNodeBlock>> append_node_block(State& state);

// Writes `record` into the grabbed slot `id` with `name` appended to the
// block's name table: `Discarded` added, `parent` set, `child` 0 unless the
// record is a link. Name failures ("invalid node name: {}", "node name is {}
// bytes, exceeds MAX_NODE_NAME_LEN {}", "node name store would grow to {}
// bytes, exceeds NODE_NAME_MAX_SIZE {}") carry the context "Storing new node
// name"; the slot then stays grabbed for the caller to free.
asio::awaitable<StateResult<void>> write_new_node(State& state, const StoreAccess& access, NodeId id,
                                                  const Node& record, std::string_view name, NodeId parent);

// `grab_node_unused` and `write_new_node` in one hold of the block's lock,
// for a name that `validate_new_node_name` accepted: INVALID, with nothing
// changed, when the block is full, its names are not in memory or the name
// does not fit its table (the separate steps then decide and report).
NodeId grab_and_write_new_node(State& state, const SharedNodeBlock& block, std::uint32_t block_index,
                               const Node& record, std::string_view name, NodeId parent);
// The slot take and record write of `grab_and_write_new_node` on a block
// whose exclusive lock the caller holds (the caller touches and queues it):
// INVALID, with nothing changed, in the same cases.
NodeId take_and_write_new_node_locked(NodeBlock& block, std::uint32_t block_index, const Node& record,
                                      std::string_view name, NodeId parent);
// `write_new_node` into `block`, the loaded block of `id` whose name table
// is in memory; never suspends.
StateResult<void> write_new_node_in_block(State& state, const SharedNodeBlock& block, NodeId id, const Node& record,
                                          std::string_view name, NodeId parent);
// Hands back a slot an edit grabbed and gave up. Never fails: a block that
// cannot be read, or a permit wait that was cancelled, leaves the slot to the
// next sweep (logged as a warning).
asio::awaitable<void> free_node_slot(State& state, const StoreAccess& access, NodeId id);

// Frees `slot` of a block whose exclusive lock the caller holds; resets a
// block whose slots are all free.
void free_node_slot_in_block(NodeBlockContent& content, std::uint32_t block_index, std::uint32_t slot);

// Adds a block to the dirty queue once (its queued flag decides) and marks
// the state dirty, also when the block was queued already. Takes the table
// lock, then the header lock, never together.
void queue_dirty_node_block(State& state, const SharedNodeBlock& block, std::uint32_t block_index);

}  // namespace vossel::state
