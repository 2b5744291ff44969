#include <algorithm>
#include <mutex>

#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

StateErrorSet discarded_parent() { return internal_error("cannot add a child to a discarded node"); }

// A reused slot may still hold the metadata of the node that had it before.
void clear_stale_metadata(State& state, const SharedFileMetadataBlock& block, NodeId id) {
  const std::size_t at = kFileMetadataBlockHeaderSize + std::size_t{slot_of(id)} * kNodeFileMetadataSize + 32;
  {
    std::unique_lock guard(block->lock);
    auto& bytes = block->image.bytes;
    bool any = false;
    for (std::size_t i = at; i < at + 32; ++i) any = any || bytes[i] != 0;
    if (!any) return;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 32), 0);
    block->dirty = true;
    ++block->change_counter;
  }
  queue_dirty_file_metadata_block(state, block, block_index_of(id));
}

}  // namespace

void queue_dirty_file_metadata_block(State& state, const SharedFileMetadataBlock& block, std::uint32_t index) {
  // A block already queued is not added twice, but the state is marked
  // changed either way: a store may have taken the mark meanwhile.
  if (!block->queued.exchange(true)) {
    std::unique_lock table(state.table_lock);
    state.table.dirty_metadata.push_back({block, index});
  }
  state.mark_dirty();
}

bool apply_node_flag_update(const NodeFlagUpdate& u, Node& record) {
  using namespace node_flags;
  const std::uint16_t before = record.flags;
  const std::uint32_t ext_before = record.ext_flags;
  std::uint16_t f = record.flags;
  if (u.staged_mode != NodeFlagUpdate::NoStaged) {
    const std::uint16_t s = u.staged_bits & StagedBits;
    if (u.staged_mode == NodeFlagUpdate::ForceStaged || (f & s) != s) {
      const std::uint16_t keep = (u.staged_bits & MergeBits) != 0 ? 0x8C0F : 0xFC0F;
      f = static_cast<std::uint16_t>((f & keep) | (u.staged_bits & 0x7FE0) | Staged);
    }
  }
  if (u.dirty_mode != NodeFlagUpdate::NoDirty && (f & Discarded) == 0) {
    const std::uint16_t d = u.dirty_bits & DirtyBits;
    const bool ext_differs = u.dirty_mode == NodeFlagUpdate::ApplyDirtyWithExt && record.ext_flags != u.ext_value;
    if (u.dirty_force || (f & d) != d || ext_differs) {
      if ((f & Dirty) != 0 || d != Dirty)
        f = static_cast<std::uint16_t>(d | (f & 0x7C17));
      else
        f = static_cast<std::uint16_t>(f | d);
    }
    if (u.dirty_mode == NodeFlagUpdate::ApplyDirtyWithExt) record.ext_flags = u.ext_value;
  }
  record.flags = f;
  return record.flags != before || record.ext_flags != ext_before;
}

namespace {

// What an attach finds in memory, read under one hold of the table lock:
// the parent's block and the block at the head of the free-block chain.
struct HeldForAttach {
  bool tree_loaded = false;
  SharedNodeBlock parent_block;
  SharedNodeBlock free_block;
  std::uint32_t free_index = INVALID_NODE;
  // `find_fetched_file_metadata_block` for the free block.
  std::optional<SharedFileMetadataBlock> free_metadata;
};

HeldForAttach held_for_attach(State& state, NodeId parent) {
  HeldForAttach held;
  std::shared_lock table(state.table_lock);
  const auto& blocks = state.table.blocks;
  if (block_index_of(parent) < blocks.size()) held.parent_block = blocks[block_index_of(parent)].lock();
  if (!state.table.tree) return held;
  held.tree_loaded = true;
  const std::uint32_t first_free = state.table.tree->first_free_block;
  const std::uint64_t count = std::max<std::uint64_t>(state.table.tree->block_count, blocks.size());
  if (first_free < count && first_free < blocks.size()) {
    held.free_block = blocks[first_free].lock();
    held.free_index = first_free;
    held.free_metadata = find_fetched_file_metadata_block_locked(state.table, first_free);
  }
  return held;
}

// The commit of an attach, under the locks of the parent's and the child's
// blocks: the written child (`id`) loses `Discarded` and goes to the head of
// the chain of `parent`, whose record `p` was read under these locks.
void link_new_child(NodeBlockLocks& locks, NodeId parent, Node p, NodeId id) {
  auto& child_image = locks.content_of(id)->image;
  Node c = child_image.node(slot_of(id));
  c.flags &= static_cast<std::uint16_t>(~node_flags::Discarded);
  c.sibling = p.child;
  child_image.set_node(slot_of(id), c);
  p.child = id;
  locks.content_of(parent)->image.set_node(slot_of(parent), p);
  locks.mark_modified(parent);
  locks.mark_modified(id);
  record_child_change(locks, parent, kChildAddedGeneration, ChildChange::Added, c.name_hash, id);
}

// The whole attach in one hold of the parent's and the free block's locks,
// when both blocks are in memory and the free block has no file-metadata
// block whose entry would need clearing first. Gives nothing, with nothing
// changed, when the general path must decide (full block, names not in
// memory, a name that does not fit); the blocks are then handed back in
// `held`. Taking, writing and linking the slot under one hold is the
// separate steps with nothing interleaved: the slot is never seen unlinked.
std::optional<StateResult<NodeId>> attach_in_one_hold(State& state, HeldForAttach& held, NodeId parent,
                                                      const Node& record, std::string_view name) {
  std::array<BlockToLock, kMaxLockedBlocks> wanted{};
  wanted[0] = {block_index_of(parent), std::move(held.parent_block)};
  wanted[1] = {held.free_index, std::move(held.free_block)};
  auto locks = lock_node_blocks(std::move(wanted));
  NodeBlockLocks::Entry* parent_entry = locks.find(block_index_of(parent));
  NodeBlockLocks::Entry* child_entry = locks.find(held.free_index);
  auto& parent_image = parent_entry->block->content.image;
  Node p = parent_image.node(slot_of(parent));
  if (p.is_discarded()) {
    unlock_node_blocks_unchanged(std::move(locks));
    return StateResult<NodeId>(std::unexpected(discarded_parent()));
  }
  const NodeId id = take_and_write_new_node_locked(*child_entry->block, held.free_index, record, name, parent);
  if (id == INVALID_NODE) {
    held.parent_block = parent_entry->block;
    held.free_block = child_entry->block;
    unlock_node_blocks_unchanged(std::move(locks));
    return std::nullopt;
  }
  link_new_child(locks, parent, p, id);
  release_node_blocks(std::move(locks), state);
  return StateResult<NodeId>(id);
}

// The attach past the one-hold case, in a coroutine of its own: its frame is
// large, and the common case then never allocates it.
asio::awaitable<StateResult<NodeId>> attach_child_node_loading(State& state, const StoreAccess& access, NodeId parent,
                                                               const Node& record, std::string_view name,
                                                               HeldForAttach held) {
  bool in_memory = held.tree_loaded;
  if (!held.tree_loaded)
    if (auto tree = co_await load_state_tree_header(state, access); !tree)
      co_return std::unexpected(std::move(tree).error());
  if (parent == INVALID_NODE) co_return std::unexpected(internal_error("Invalid node"));
  SharedNodeBlock parent_block = std::move(held.parent_block);
  if (!parent_block) {
    in_memory = false;
    auto loaded = co_await get_state_node_block(state, access, block_index_of(parent));
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    parent_block = std::move(*loaded);
  }
  if (copy_node_record(*parent_block, slot_of(parent)).is_discarded()) co_return std::unexpected(discarded_parent());

  SharedNodeBlock child_block;
  SharedFileMetadataBlock metadata;
  NodeId id = INVALID_NODE;
  bool written = false;
  if (in_memory && held.free_block && validate_new_node_name(name)) {
    // The metadata answer for the slot's block is settled first, so that a
    // slot written here never needs a read that could fail after it.
    if (auto answer = find_fetched_file_metadata_block(state, held.free_index)) {
      id = grab_and_write_new_node(state, held.free_block, held.free_index, record, name, parent);
      if (id != INVALID_NODE) {
        child_block = std::move(held.free_block);
        metadata = std::move(*answer);
        written = true;
      }
    }
  }
  if (!written) {
    id = grab_loaded_node_slot(state, child_block);
    if (id == INVALID_NODE) {
      auto grabbed = co_await grab_node_slot(state, access);
      if (!grabbed) co_return std::unexpected(std::move(grabbed).error());
      id = *grabbed;
      if (id == INVALID_NODE)
        co_return std::unexpected(internal_error("a slot grab that may load found nothing to load"));
      child_block.reset();
    }
    if (auto answer = find_fetched_file_metadata_block(state, block_index_of(id))) {
      metadata = std::move(*answer);
    } else {
      auto fetched = co_await fetch_file_metadata_block(state, access, block_index_of(id));
      if (!fetched) {
        co_await free_node_slot(state, access, id);
        co_return std::unexpected(std::move(fetched).error());
      }
      metadata = std::move(*fetched);
    }
    StateResult<void> stored;
    if (child_block && child_block->names_loaded.load(std::memory_order_acquire)) {
      stored = write_new_node_in_block(state, child_block, id, record, name, parent);
    } else {
      stored = co_await write_new_node(state, access, id, record, name, parent);
    }
    if (!stored) {
      co_await free_node_slot(state, access, id);
      co_return std::unexpected(std::move(stored).error());
    }
  }
  if (metadata) clear_stale_metadata(state, metadata, id);

  if (!child_block) {
    auto loaded = co_await get_state_node_block(state, access, block_index_of(id));
    if (!loaded) {
      co_await free_node_slot(state, access, id);
      co_return std::unexpected(std::move(loaded).error());
    }
    child_block = std::move(*loaded);
  }
  std::array<BlockToLock, kMaxLockedBlocks> wanted{};
  wanted[0] = {block_index_of(parent), std::move(parent_block)};
  wanted[1] = {block_index_of(id), std::move(child_block)};
  auto locks = lock_node_blocks(wanted);
  auto& parent_image = locks.content_of(parent)->image;
  Node p = parent_image.node(slot_of(parent));
  if (p.is_discarded()) {
    unlock_node_blocks_unchanged(std::move(locks));
    co_await free_node_slot(state, access, id);
    co_return std::unexpected(discarded_parent());
  }
  link_new_child(locks, parent, p, id);
  release_node_blocks(std::move(locks), state);
  co_return id;
}

}  // namespace

// Each step below first takes what the state holds in memory and suspends
// only for what it must read or wait for: attaching a staged tree runs this
// once per node, and the common case never leaves the calling thread. When
// everything is in memory the slot is taken and written in one hold of its
// block's lock.
asio::awaitable<StateResult<NodeId>> attach_child_node(State& state, const StoreAccess& access, NodeId parent,
                                                       const Node& record, std::string_view name) {
  HeldForAttach held = held_for_attach(state, parent);
  if (held.tree_loaded && parent != INVALID_NODE && held.parent_block && held.free_block && held.free_metadata &&
      !*held.free_metadata && validate_new_node_name(name)) {
    if (auto done = attach_in_one_hold(state, held, parent, record, name)) co_return std::move(*done);
  }
  co_return co_await attach_child_node_loading(state, access, parent, record, name, std::move(held));
}

asio::awaitable<StateResult<bool>> is_ancestor_or_self(State& state, const StoreAccess& access, NodeId a, NodeId b) {
  CycleDetector detector;
  NodeId c = a;
  while (!is_no_node(c)) {
    if (c == b) co_return true;
    if (detector.step(c)) co_return std::unexpected(hierarchy_error(c, a, detector.remembered_node));
    auto record = co_await read_state_node(state, access, c);
    if (!record) co_return std::unexpected(std::move(record).error());
    c = record->parent;
  }
  co_return false;
}

asio::awaitable<StateResult<void>> mark_directory_changed_below(State& state, const StoreAccess& access,
                                                                NodeId directory, const NodeFlagUpdate& update) {
  if (directory == ROOT_NODE) co_return StateResult<void>{};
  MarkRequest request;
  request.node = directory;
  if (update.staged_mode != NodeFlagUpdate::NoStaged) request.staged = MarkPart{node_flags::Staged, false};
  if (update.dirty_mode != NodeFlagUpdate::NoDirty) request.dirty = MarkPart{node_flags::Dirty, false};
  co_return co_await mark_node_and_ancestors(state, access, request);
}

asio::awaitable<StateResult<void>> mark_directory_with_update(State& state, const StoreAccess& access,
                                                              NodeId directory, NodeId other,
                                                              const NodeFlagUpdate& update) {
  if (directory == ROOT_NODE || directory == other) co_return StateResult<void>{};
  MarkRequest request;
  request.node = directory;
  if (update.staged_mode != NodeFlagUpdate::NoStaged)
    request.staged = MarkPart{static_cast<std::uint16_t>(update.staged_bits & node_flags::StagedBits),
                              update.staged_mode == NodeFlagUpdate::ForceStaged};
  if (update.dirty_mode != NodeFlagUpdate::NoDirty) {
    request.dirty = MarkPart{static_cast<std::uint16_t>(update.dirty_bits & node_flags::DirtyBits), update.dirty_force};
    if (update.dirty_mode == NodeFlagUpdate::ApplyDirtyWithExt) request.ext_value = update.ext_value;
  }
  co_return co_await mark_node_and_ancestors(state, access, request);
}

}  // namespace vossel::state
