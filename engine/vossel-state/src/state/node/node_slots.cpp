#include "vossel/state/node_slots.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// Appends to the dirty queue under the table lock the caller holds.
bool queue_locked(State& state, const SharedNodeBlock& block, std::uint32_t index) {
  if (block->queued.exchange(true)) return false;
  state.table.dirty.push_back({block, index});
  if (state.table.block_bits.size() <= index) state.table.block_bits.resize(std::size_t{index} + 1);
  state.table.block_bits[index] = true;
  return true;
}

// Makes `block` the head of the chain of blocks with free slots. The caller
// holds the allocation permit.
void link_as_chain_head(State& state, const SharedNodeBlock& block, std::uint32_t index) {
  {
    std::unique_lock table(state.table_lock);
    if (!state.table.tree || state.table.tree->first_free_block == index) return;
    {
      std::unique_lock guard(block->lock);
      block->content.image.set_next_free_block(state.table.tree->first_free_block);
      block->content.touch();
    }
    state.table.tree->first_free_block = index;
    state.table.tree->flags |= kTreeFlagDirty;
    queue_locked(state, block, index);
  }
  state.mark_dirty();
}

struct ChainView {
  std::uint32_t first_free = INVALID_NODE;
  std::uint64_t block_count = 0;
};

ChainView read_chain(State& state) {
  std::shared_lock table(state.table_lock);
  ChainView view;
  if (state.table.tree) view.first_free = state.table.tree->first_free_block;
  view.block_count = std::max<std::uint64_t>(state.table.tree ? state.table.tree->block_count : 0,
                                             state.table.blocks.size());
  return view;
}

}  // namespace

void queue_dirty_node_block(State& state, const SharedNodeBlock& block, std::uint32_t block_index) {
  // A block already queued is not added twice, but the state is marked
  // changed either way: a store may have taken the mark meanwhile, and a
  // version-1 state queues its blocks as it loads them, unmarked.
  if (!block->queued.load(std::memory_order_acquire)) {
    std::unique_lock table(state.table_lock);
    queue_locked(state, block, block_index);
  }
  state.mark_dirty();
}

asio::awaitable<StateResult<storage::AsyncMutex::Guard>> acquire_node_allocation_permit(State& state) {
  auto guard = co_await state.allocation_permit.lock();
  if (!guard) co_return std::unexpected(internal_error("node allocation semaphore is closed: the wait was cancelled"));
  co_return std::move(*guard);
}

namespace {

// Takes a slot of a block whose exclusive lock the caller holds: the most
// recently freed first, else the one at the high-water mark. INVALID when the
// block is full or the slot taken was the root's.
NodeId take_unused_slot(NodeBlockContent& content, std::uint32_t block_index) {
  auto& image = content.image;
  std::uint32_t slot;
  // Links are taken by their low nine bits, so a damaged head stays in the block.
  if (image.free_count() > 0 && !image.node(image.free_head() & 0x1FF).is_discarded()) {
    // Every freed slot is marked discarded: a live one at the head means the
    // list is damaged. Followed, it would hand out that node, or the root's
    // slot once per stored count, up to 2^31 times; the slots it held stay
    // for the sweep, which finds discarded slots outside the list.
    image.set_free_count(0);
    image.set_free_head(0);
  }
  if (image.free_count() > 0) {
    slot = image.free_head() & 0x1FF;
    image.set_free_head(image.node(slot).sibling);
    image.set_free_count(image.free_count() - 1);
  } else if (image.high_water() < kSlotsPerBlock) {
    slot = image.high_water();
    image.set_high_water(slot + 1);
  } else {
    return INVALID_NODE;
  }
  const NodeId taken = make_node_id(block_index, slot);
  // Refused before the record is zeroed: a damaged free list or high-water
  // count that reaches the root's slot must not wipe the root.
  if (taken == ROOT_NODE || taken == INVALID_NODE) return INVALID_NODE;
  Node reserved;
  reserved.flags = node_flags::Discarded;
  image.set_node(slot, reserved);
  content.holds_discarded = true;
  return taken;
}

// The record and name write of `write_new_node` for a name already checked
// and known to fit, under the block's exclusive lock.
void put_new_record(NodeBlockContent& content, NodeId id, const Node& record, std::string_view name, NodeId parent) {
  Node n = record;
  n.flags |= node_flags::Discarded;
  n.parent = parent;
  if (!n.is_link()) n.child = 0;
  n.name_offset = static_cast<std::uint32_t>(content.names.size());
  n.name_length = static_cast<std::uint32_t>(name.size());
  content.names.insert(content.names.end(), name.begin(), name.end());
  content.image.set_node(slot_of(id), n);
}

// The name store of `write_new_node` under the block's exclusive lock.
StateResult<void> store_new_record(NodeBlockContent& content, NodeId id, const Node& record, std::string_view name,
                                   NodeId parent) {
  if (auto valid = validate_new_node_name(name); !valid)
    return std::unexpected(std::move(valid).error().context("Storing new node name"));
  const std::size_t grown = content.names.size() + name.size();
  if (grown > NODE_NAME_MAX_SIZE) {
    StateErrorSet error = StateErrorSet::make(error_set::InvalidArguments{
        "node name store would grow to " + std::to_string(grown) + " bytes, exceeds NODE_NAME_MAX_SIZE " +
        std::to_string(NODE_NAME_MAX_SIZE)});
    return std::unexpected(std::move(error).context("Storing new node name"));
  }
  put_new_record(content, id, record, name, parent);
  return StateResult<void>{};
}

}  // namespace

NodeId take_and_write_new_node_locked(NodeBlock& block, std::uint32_t block_index, const Node& record,
                                      std::string_view name, NodeId parent) {
  if (!block.names_loaded.load(std::memory_order_acquire)) return INVALID_NODE;
  auto& content = block.content;
  // A name the table cannot take is left to the two steps, which report it.
  if (content.names.size() + name.size() > NODE_NAME_MAX_SIZE) return INVALID_NODE;
  const NodeId id = take_unused_slot(content, block_index);
  if (id == INVALID_NODE) return INVALID_NODE;
  put_new_record(content, id, record, name, parent);
  return id;
}

NodeId grab_node_unused(State& state, const SharedNodeBlock& block, std::uint32_t block_index) {
  NodeId id = INVALID_NODE;
  bool was_dirty = true;
  {
    std::unique_lock guard(block->lock);
    auto& content = block->content;
    id = take_unused_slot(content, block_index);
    if (id == INVALID_NODE) return INVALID_NODE;
    was_dirty = content.dirty;
    content.touch();
  }
  if (!was_dirty) queue_dirty_node_block(state, block, block_index);
  return id;
}

NodeId grab_and_write_new_node(State& state, const SharedNodeBlock& block, std::uint32_t block_index,
                               const Node& record, std::string_view name, NodeId parent) {
  if (!block->names_loaded.load(std::memory_order_acquire)) return INVALID_NODE;
  NodeId id = INVALID_NODE;
  bool was_dirty = true;
  {
    std::unique_lock guard(block->lock);
    id = take_and_write_new_node_locked(*block, block_index, record, name, parent);
    if (id == INVALID_NODE) return INVALID_NODE;
    was_dirty = block->content.dirty;
    block->content.touch();
  }
  if (!was_dirty) queue_dirty_node_block(state, block, block_index);
  return id;
}

StateResult<std::pair<std::uint32_t, SharedNodeBlock>> append_node_block(State& state) {
  auto block = std::make_shared<NodeBlock>(BlockImage::empty(1));
  block->content.dirty = true;
  block->content.change_counter = 1;
  block->names_loaded.store(true, std::memory_order_release);
  std::uint32_t index = 0;
  {
    std::unique_lock table(state.table_lock);
    const std::uint64_t next = std::max<std::uint64_t>(state.table.tree ? state.table.tree->block_count : 0,
                                                       state.table.blocks.size());
    if (next >= kMaxBlockCount)
      return std::unexpected(StateErrorSet::make(
          error_set::Oversized{"tree block count limit reached: " + std::to_string(kMaxBlockCount)}));
    index = static_cast<std::uint32_t>(next);
    if (index == 0) block->content.image.set_high_water(1);
    state.table.blocks.resize(index);
    state.table.blocks.push_back(block);
    if (state.table.tree) {
      state.table.tree->block_count = index + 1;
      state.table.tree->flags |= kTreeFlagDirty;
    }
    queue_locked(state, block, index);
  }
  state.mark_dirty();
  return std::pair{index, block};
}

NodeId grab_loaded_node_slot(State& state, SharedNodeBlock& block) {
  std::uint32_t first_free = INVALID_NODE;
  {
    std::shared_lock table(state.table_lock);
    if (!state.table.tree) return INVALID_NODE;
    first_free = state.table.tree->first_free_block;
    const std::uint64_t count = std::max<std::uint64_t>(state.table.tree->block_count, state.table.blocks.size());
    if (first_free >= count || first_free >= state.table.blocks.size()) return INVALID_NODE;
    block = state.table.blocks[first_free].lock();
  }
  if (!block) return INVALID_NODE;
  return grab_node_unused(state, block, first_free);
}

asio::awaitable<StateResult<NodeId>> grab_node_slot(State& state, const StoreAccess& access) {
  if (auto tree = co_await load_state_tree_header(state, access); !tree) co_return std::unexpected(std::move(tree).error());
  for (;;) {
    const ChainView seen = read_chain(state);
    if (seen.first_free < seen.block_count) {
      auto block = co_await get_state_node_block(state, access, seen.first_free);
      if (!block) co_return std::unexpected(std::move(block).error());
      const NodeId id = grab_node_unused(state, *block, seen.first_free);
      if (id != INVALID_NODE) co_return id;
      auto permit = co_await acquire_node_allocation_permit(state);
      if (!permit) co_return std::unexpected(std::move(permit).error());
      bool unlinked = false;
      {
        std::unique_lock table(state.table_lock);
        auto& tree = state.table.tree;
        if (tree && tree->first_free_block == seen.first_free) {
          std::unique_lock guard((*block)->lock);
          auto& image = (*block)->content.image;
          if (image.full()) {
            tree->first_free_block = image.next_free_block();
            image.set_next_free_block(kNoNextFreeBlock);
            (*block)->content.touch();
            state.table.tree->flags |= kTreeFlagDirty;
            guard.unlock();
            queue_locked(state, *block, seen.first_free);
            unlinked = true;
          }
        }
      }
      if (unlinked) state.mark_dirty();
      continue;
    }

    auto permit = co_await acquire_node_allocation_permit(state);
    if (!permit) co_return std::unexpected(std::move(permit).error());
    if (read_chain(state).first_free != seen.first_free) continue;

    SharedNodeBlock last;
    std::uint32_t last_index = 0;
    {
      std::shared_lock table(state.table_lock);
      if (!state.table.blocks.empty()) {
        last_index = static_cast<std::uint32_t>(state.table.blocks.size() - 1);
        const bool below_bound = state.table.new_block_bound && last_index < *state.table.new_block_bound;
        if (!below_bound) last = state.table.blocks.back().lock();
      }
    }
    if (last) {
      bool full = false;
      {
        std::shared_lock guard(last->lock);
        full = last->content.image.full();
      }
      if (!full) {
        const NodeId id = grab_node_unused(state, last, last_index);
        if (id != INVALID_NODE) {
          link_as_chain_head(state, last, last_index);
          co_return id;
        }
      }
    }
    auto appended = append_node_block(state);
    if (!appended) co_return std::unexpected(std::move(appended).error());
    const NodeId id = grab_node_unused(state, appended->second, appended->first);
    if (id == INVALID_NODE)
      co_return std::unexpected(internal_error("grab_node_unused returned INVALID on a freshly-allocated block"));
    link_as_chain_head(state, appended->second, appended->first);
    co_return id;
  }
}

StateResult<void> write_new_node_in_block(State& state, const SharedNodeBlock& block, NodeId id, const Node& record,
                                          std::string_view name, NodeId parent) {
  bool was_dirty = true;
  {
    std::unique_lock guard(block->lock);
    auto& content = block->content;
    if (auto stored = store_new_record(content, id, record, name, parent); !stored) return stored;
    was_dirty = content.dirty;
    content.touch();
  }
  if (!was_dirty) queue_dirty_node_block(state, block, block_index_of(id));
  return StateResult<void>{};
}

asio::awaitable<StateResult<void>> write_new_node(State& state, const StoreAccess& access, NodeId id,
                                                  const Node& record, std::string_view name, NodeId parent) {
  if (id == INVALID_NODE) co_return std::unexpected(internal_error("Invalid node"));
  auto block = co_await get_state_node_block_with_names(state, access, block_index_of(id));
  if (!block) co_return std::unexpected(std::move(block).error());
  co_return write_new_node_in_block(state, *block, id, record, name, parent);
}

void free_node_slot_in_block(NodeBlockContent& content, std::uint32_t block_index, std::uint32_t slot) {
  auto& image = content.image;
  if (image.full()) content.regained_free_space = true;
  if (auto* log = content.find_change_log(slot)) log->invalidate();
  Node n = image.node(slot);
  // No live name uses these bytes any more; unflagged, a folder whose files
  // come and go would grow its table until it refuses new names.
  if (n.name_length > 0) image.set_flags_word(image.flags_word() | kBlockFlagNameGarbage);
  n.flags = node_flags::Discarded;
  n.child = 0;
  n.address = {};
  n.sibling = image.free_count() <= 0 ? INVALID_NODE : image.free_head();
  image.set_node(slot, n);
  image.set_free_count(std::max<std::int32_t>(image.free_count(), 0) + 1);
  image.set_free_head(slot);
  // Block 0 keeps the root's slot out of the count.
  const std::uint32_t reserved = block_index == 0 ? 1 : 0;
  if (static_cast<std::uint64_t>(image.free_count()) + reserved >= image.high_water()) {
    image.set_free_count(0);
    image.set_free_head(0);
    image.set_high_water(reserved);
  }
}

asio::awaitable<void> free_node_slot(State& state, const StoreAccess& access, NodeId id) {
  auto block = co_await get_state_node_block(state, access, block_index_of(id));
  if (!block) {
    VOSSEL_LOG(base::kLogWarn, kSlotsLogTarget,
               "Node " + std::to_string(id) + " is left to the next sweep: its block could not be read back");
    co_return;
  }
  auto permit = co_await acquire_node_allocation_permit(state);
  if (!permit) {
    // Freeing without the permit would race the chain changes it serialises;
    // the grabbed slot is still `Discarded` and its block flagged for the sweep.
    VOSSEL_LOG(base::kLogWarn, kSlotsLogTarget,
               "Node " + std::to_string(id) + " is left to the next sweep: " + permit.error().display());
    co_return;
  }
  bool was_dirty = true;
  {
    std::unique_lock guard((*block)->lock);
    free_node_slot_in_block((*block)->content, block_index_of(id), slot_of(id));
    was_dirty = (*block)->content.dirty;
    (*block)->content.touch();
  }
  if (!was_dirty) queue_dirty_node_block(state, *block, block_index_of(id));
}

}  // namespace vossel::state
