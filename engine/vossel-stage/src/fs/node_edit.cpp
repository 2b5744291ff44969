/*
 * Rewrites a few fields of a node record inside its loaded block, without moving the node or
 * touching its links to other nodes. Both entry points pass a small writer to one helper, which
 * checks the record, changes it and marks the block as one step under the block's lock. The caller
 * must pass the block that holds `node`, since only the slot is derived from the id.
 */
#include "vossel/stage/node_edit.hpp"

#include <mutex>

#include "vossel/state/node_slots.hpp"

namespace vossel::stage {

namespace {

// Applies `write` to the record under the block's lock when the slot still
// holds the node the caller read. The queueing happens after the lock is
// released: it takes the state's table lock.
template <class Write>
StateResult<void> edit_if_unchanged(state::State& state, const state::SharedNodeBlock& block, NodeId node,
                                    NodeId expected_parent, std::uint64_t expected_name_hash, Write&& write) {
  bool queue = false;
  {
    std::unique_lock guard(block->lock);
    auto& image = block->content.image;
    state::Node record = image.node(state::slot_of(node));
    // The slot may have been discarded or reused since the caller's read. Parent and name hash
    // together identify the expected node, and a mismatch returns before anything is written.
    if (record.is_discarded() || record.parent != expected_parent || record.name_hash != expected_name_hash) {
      return std::unexpected(state::StateErrorSet::make(error_set::NodeNotFound{}));
    }
    write(record);
    image.set_node(state::slot_of(node), record);
    // Read before touch() marks the change, so a block that was already dirty isn't queued again.
    queue = !block->content.dirty;
    block->content.touch();
  }
  if (queue) state::queue_dirty_node_block(state, block, state::block_index_of(node));
  return {};
}

}  // namespace

StateResult<void> update_node_record_in_place(state::State& state, const state::SharedNodeBlock& block, NodeId node,
                                              NodeId expected_parent, std::uint64_t expected_name_hash,
                                              const state::NodeAddress& address, std::uint64_t size,
                                              std::uint16_t mode) {
  return edit_if_unchanged(state, block, node, expected_parent, expected_name_hash, [&](state::Node& record) {
    record.address = address;
    record.size = size;
    record.mode = mode;
  });
}

// Leaves the stored address alone, for a change that affects only size and mode.
StateResult<void> update_node_size_and_mode_in_place(state::State& state, const state::SharedNodeBlock& block,
                                                     NodeId node, NodeId expected_parent,
                                                     std::uint64_t expected_name_hash, std::uint64_t size,
                                                     std::uint16_t mode) {
  return edit_if_unchanged(state, block, node, expected_parent, expected_name_hash, [&](state::Node& record) {
    record.size = size;
    record.mode = mode;
  });
}

}  // namespace vossel::stage
