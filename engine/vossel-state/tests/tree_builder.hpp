#pragma once
// Builds trees for tests the way edits do: grab a slot, write the record and
// name, then attach it as the first child of its parent under the block locks.

#include <functional>

#include "state_test_support.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state::test {

// Attaches a written node as the first child of `parent` the way edits do:
// lock both blocks, relink, record, release.
inline asio::awaitable<StateResult<void>> attach(State& state, const StoreAccess& access, NodeId id, NodeId parent) {
  auto child_block = co_await get_state_node_block(state, access, block_index_of(id));
  auto parent_block = co_await get_state_node_block(state, access, block_index_of(parent));
  if (!child_block || !parent_block) co_return std::unexpected(internal_error("no block"));
  std::array<BlockToLock, kMaxLockedBlocks> wanted{};
  wanted[0] = {block_index_of(id), *child_block};
  wanted[1] = {block_index_of(parent), *parent_block};
  auto locks = lock_node_blocks(wanted);
  auto& child_content = *locks.content_of(id);
  auto& parent_content = *locks.content_of(parent);
  Node p = parent_content.image.node(slot_of(parent));
  Node c = child_content.image.node(slot_of(id));
  c.flags &= static_cast<std::uint16_t>(~node_flags::Discarded);
  c.parent = parent;
  c.sibling = p.child;
  child_content.image.set_node(slot_of(id), c);
  p = parent_content.image.node(slot_of(parent));
  p.child = id;
  parent_content.image.set_node(slot_of(parent), p);
  record_child_change(locks, parent, kChildAddedGeneration, ChildChange::Added, c.name_hash, id);
  locks.mark_modified(id);
  locks.mark_modified(parent);
  release_node_blocks(std::move(locks), state);
  co_return StateResult<void>{};
}

inline asio::awaitable<StateResult<NodeId>> add_node(State& state, const StoreAccess& access, std::string name, NodeId parent,
                                              bool file, std::uint16_t extra_flags = 0, NodeAddress address = {},
                                              NodeId link_start = 0) {
  auto id = co_await grab_node_slot(state, access);
  if (!id) co_return id;
  Node record;
  record.flags = static_cast<std::uint16_t>((file ? node_flags::File : node_flags::NoFlags) | extra_flags);
  record.child = link_start;
  record.size = name.size();
  record.name_hash = hash_node_name(name);
  record.address = address;
  if (address == NodeAddress{}) record.address[0] = static_cast<std::uint8_t>(name.size());
  if (auto w = co_await write_new_node(state, access, *id, record, name, parent); !w) co_return std::unexpected(w.error());
  if (auto a = co_await attach(state, access, *id, parent); !a) co_return std::unexpected(a.error());
  co_return *id;
}

// Synchronous forms for tests that build trees node by node: the File bit
// comes from `flags`; `child` is a link's start node.
inline NodeId add_test_node(State& state, const StoreAccess& access, const std::string& name, NodeId parent,
                            std::uint16_t flags, NodeAddress address = {}, NodeId child = 0) {
  return run_on_pool(add_node(state, access, name, parent, (flags & node_flags::File) != 0,
                              static_cast<std::uint16_t>(flags & ~node_flags::File), address, child))
      .value();
}
// Rewrites a record directly, as damaged data or a racing task would.
inline void poke_test_node(State& state, const StoreAccess& access, NodeId id, const std::function<void(Node&)>& change) {
  auto block = run_on_pool(get_state_node_block(state, access, block_index_of(id))).value();
  std::unique_lock guard(block->lock);
  Node n = block->content.image.node(slot_of(id));
  change(n);
  block->content.image.set_node(slot_of(id), n);
}

}  // namespace vossel::state::test
