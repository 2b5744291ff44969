/*
 * Returns the slots of released and discarded nodes, with the nodes below them, to their blocks. A
 * sweep first walks the ids drained from the pending release queue, then scans the loaded blocks
 * flagged as holding discarded nodes. Both passes gather ids first and free them afterwards,
 * sharing one block cache that supplies the freeing step with the blocks the walks visited. Block
 * locks cover the copying or changing of records and are not held across a load.
 */
#include "vossel/state/node_sweep.hpp"

#include <algorithm>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

// The binary search relies on insert keeping the entries sorted by index. The pointer leads into
// the container, whose entries an insert may shift, so callers here finish with it before they
// cache another block.
SweepBlock* SweepBlockCache::find(std::uint32_t index) {
  auto it = std::lower_bound(blocks.begin(), blocks.end(), index,
                             [](const SweepBlock& b, std::uint32_t i) { return b.index < i; });
  return it != blocks.end() && it->index == index ? &*it : nullptr;
}

SweepBlock& SweepBlockCache::insert(SweepBlock block) {
  auto it = std::lower_bound(blocks.begin(), blocks.end(), block.index,
                             [](const SweepBlock& b, std::uint32_t i) { return b.index < i; });
  // An index stays unique: the entry already there wins, and keeps the free set it was computed
  // with.
  if (it != blocks.end() && it->index == block.index) return *it;
  return *blocks.insert(it, std::move(block));
}

// Follows the free list from its head through the sibling links and sets a bit per slot. The
// caller must hold the block's lock. With head 5, a count of 2 and sibling 0x203 in slot 5, bits 5
// and 3 are set, since 0x203 & 0x1FF is 3.
SweepBlock compute_free_set(std::uint32_t index, const SharedNodeBlock& block, const BlockImage& image) {
  SweepBlock out{index, block, {}, std::min<std::uint32_t>(image.high_water(), kSlotsPerBlock)};
  std::uint32_t slot = image.free_head() & 0x1FF;
  // The second bound ends the walk even when the stored count is too large or the list loops.
  for (std::int32_t i = 0; i < image.free_count() && i < static_cast<std::int32_t>(kSlotsPerBlock); ++i) {
    out.free.set(slot);
    slot = image.node(slot).sibling & 0x1FF;
  }
  return out;
}

// Slots from the high water mark up count as free although they have no bit in the set.
bool free_set_contains(const SweepBlock& block, std::uint32_t slot) {
  return slot >= block.high_water || block.free.test(slot);
}

// Collects the discarded nodes that are not on the free list, which are the ones still to be
// freed. The caller holds the block's lock, as the image is read here without taking it.
std::optional<SweepBlock> scan_block_for_detached(std::uint32_t index, const SharedNodeBlock& block,
                                                  const BlockImage& image, std::vector<NodeId>& out) {
  const std::uint32_t high_water = std::min<std::uint32_t>(image.high_water(), kSlotsPerBlock);
  std::int64_t discarded = 0;
  for (std::uint32_t s = 0; s < high_water; ++s) discarded += image.node(s).is_discarded() ? 1 : 0;
  // Equal counts mean that no discarded node is left over, so the free list need not be followed.
  // With 5 discarded slots and a free count of 3 the scan goes on to find the other two.
  if (discarded == image.free_count()) return std::nullopt;
  SweepBlock set = compute_free_set(index, block, image);
  for (std::uint32_t s = 0; s < high_water; ++s) {
    const NodeId id = make_node_id(index, s);
    // The root is never collected, even if its record says it is discarded.
    if (id != ROOT_NODE && image.node(s).is_discarded() && !free_set_contains(set, s)) out.push_back(id);
  }
  return set;
}

// The free set is a snapshot from the first time the block was cached; slots freed later do not
// show up in it. The entry also holds the block itself, so it stays loaded while the cache lives.
asio::awaitable<StateResult<SweepBlock*>> cache_sweep_block(SweepBlockCache& cache, State& state,
                                                            const StoreAccess& access, std::uint32_t index) {
  if (auto* hit = cache.find(index)) co_return hit;
  auto block = co_await get_state_node_block(state, access, index);
  if (!block) co_return std::unexpected(std::move(block).error());
  SweepBlock entry;
  {
    std::shared_lock guard((*block)->lock);
    entry = compute_free_set(index, *block, (*block)->content.image);
  }
  co_return &cache.insert(std::move(entry));
}

// Expects the block of each id to be in the cache already and fails with an internal error
// otherwise. Ids sorted by block cost one lock per block, because each run of ids with the same
// index is handled under a single hold.
asio::awaitable<StateResult<FreedTotals>> free_detached_slots(State& state, SweepBlockCache& cache,
                                                              const std::vector<NodeId>& ids) {
  FreedTotals totals;
  if (ids.empty()) co_return totals;
  auto permit = co_await acquire_node_allocation_permit(state);
  if (!permit) co_return std::unexpected(std::move(permit).error());
  // The inner loop advances i. Its first id always matches the index taken from it, so every round
  // makes progress.
  for (std::size_t i = 0; i < ids.size();) {
    const std::uint32_t index = block_index_of(ids[i]);
    SweepBlock* entry = cache.find(index);
    if (!entry) co_return std::unexpected(internal_error("a free's block " + std::to_string(index) + " was not resolved"));
    bool changed = false;
    bool was_dirty = true;
    {
      std::unique_lock guard(entry->block->lock);
      auto& content = entry->block->content;
      for (; i < ids.size() && block_index_of(ids[i]) == index; ++i) {
        const std::uint32_t slot = slot_of(ids[i]);
        // A slot may have been freed since the ids were gathered; skipping it avoids a double free
        // and a wrong count. The kind is counted before the free, while the record is still
        // intact.
        if (ids[i] == ROOT_NODE || !is_slot_in_use(content.image, slot)) continue;
        (content.image.node(slot).is_file() ? totals.files : totals.others) += 1;
        free_node_slot_in_block(content, index, slot);
        changed = true;
      }
      if (changed) {
        was_dirty = content.dirty;
        content.touch();
      }
    }
    // Only a block that goes from clean to dirty is queued, since one that was dirty before needs
    // no second entry. This waits until the block's lock is released.
    if (changed && !was_dirty) queue_dirty_node_block(state, entry->block, index);
  }
  co_return totals;
}

namespace {

// A chain of siblings still to be walked. Without a parent it stands for a single top node, whose
// siblings are not part of the walk.
struct WalkItem {
  std::optional<NodeId> parent;
  NodeId node = INVALID_NODE;
};

// Walks the pending ids with their subtrees into `freed`; any damage fails.
asio::awaitable<StateResult<void>> gather_pending(State& state, const StoreAccess& access, SweepBlockCache& cache,
                                                  const std::vector<NodeId>& pending, std::vector<NodeId>& freed) {
  std::vector<WalkItem> stack;
  for (NodeId top : pending) {
    stack.push_back({std::nullopt, top});
    while (!stack.empty()) {
      const WalkItem item = stack.back();
      stack.pop_back();
      // Each sibling chain gets its own detector, as a loop is looked for along one chain at a
      // time.
      CycleDetector detector;
      for (NodeId n = item.node; !is_no_node(n);) {
        auto entry = co_await cache_sweep_block(cache, state, access, block_index_of(n));
        if (!entry) co_return std::unexpected(std::move(entry).error());
        const Node record = copy_node_record(*(*entry)->block, slot_of(n));
        // A top node has no expected parent to compare with; the nodes below it must name the
        // directory they were reached from.
        if (!item.parent) {
          if (detector.step(n)) co_return std::unexpected(hierarchy_error(n, n, detector.remembered_node));
        } else if (auto ok = check_node_parent_matches(record.parent, n, *item.parent, detector); !ok) {
          co_return std::unexpected(std::move(ok).error());
        }
        freed.push_back(n);
        if (record.is_directory() && !is_no_node(record.child)) stack.push_back({n, record.child});
        // The siblings of a pending id were not released with it, so the walk goes down from it
        // but not sideways.
        if (!item.parent) break;
        n = record.sibling;
      }
    }
  }
  co_return StateResult<void>{};
}

// Walks one detached node's subtree into `freed`; damage ends a chain
// silently, a block that cannot be read fails the node's walk.
asio::awaitable<StateResult<void>> gather_detached(State& state, const StoreAccess& access, SweepBlockCache& cache,
                                                   NodeId detached, std::vector<NodeId>& freed) {
  auto top = co_await cache_sweep_block(cache, state, access, block_index_of(detached));
  if (!top) co_return std::unexpected(std::move(top).error());
  const Node record = copy_node_record(*(*top)->block, slot_of(detached));
  // The detached node itself is taken without a check, because the scan has already found it
  // discarded and off the free list.
  freed.push_back(detached);
  std::vector<WalkItem> stack;
  if (record.is_directory() && !is_no_node(record.child)) stack.push_back({detached, record.child});
  while (!stack.empty()) {
    const WalkItem item = stack.back();
    stack.pop_back();
    CycleDetector detector;
    for (NodeId n = item.node; !is_no_node(n);) {
      auto entry = co_await cache_sweep_block(cache, state, access, block_index_of(n));
      if (!entry) co_return std::unexpected(std::move(entry).error());
      const Node child = copy_node_record(*(*entry)->block, slot_of(n));
      // A sibling link may lead to a slot that was freed or now belongs to another folder. Neither
      // is part of this subtree, so the rest of the chain is left alone.
      if (free_set_contains(**entry, slot_of(n)) || child.parent != *item.parent || detector.step(n)) break;
      freed.push_back(n);
      if (child.is_directory() && !is_no_node(child.child)) stack.push_back({n, child.child});
      n = child.sibling;
    }
  }
  co_return StateResult<void>{};
}

// Until every drained id was walked, the ids go back to the queue: on a
// failed walk, an exception, or a frame destroyed while it waits on a load.
struct DrainedPending {
  std::shared_ptr<PendingReleaseQueue> queue;
  std::vector<NodeId> ids;
  bool consumed = false;

  ~DrainedPending() {
    if (!consumed)
      for (NodeId id : ids) queue->push(id);
  }
};

}  // namespace

asio::awaitable<StateResult<FreedTotals>> sweep_detached_nodes(State& state, const StoreAccess& access) {
  FreedTotals totals;
  SweepBlockCache cache;

  if (auto queue = state.pending_release.load(std::memory_order_acquire)) {
    DrainedPending pending{queue, queue->drain()};
    if (!pending.ids.empty()) {
      std::vector<NodeId> freed;
      auto gathered = co_await gather_pending(state, access, cache, pending.ids, freed);
      if (!gathered) co_return std::unexpected(std::move(gathered).error());
      // Set before the freeing starts, so ids whose slots may already be gone are not queued
      // again.
      pending.consumed = true;
      // A pending id can also lie below another one and be gathered twice. Sorting removes such
      // repeats and groups the ids by block for the freeing step.
      std::sort(freed.begin(), freed.end());
      freed.erase(std::unique(freed.begin(), freed.end()), freed.end());
      auto counted = co_await free_detached_slots(state, cache, freed);
      state.freed_batches.fetch_add(1, std::memory_order_relaxed);
      if (!counted) co_return std::unexpected(std::move(counted).error());
      totals.files += counted->files;
      totals.others += counted->others;
    }
  }

  std::vector<bool> seen_bits;
  std::vector<std::pair<std::uint32_t, SharedNodeBlock>> loaded;
  {
    std::shared_lock table(state.table_lock);
    seen_bits = state.table.block_bits;
    for (std::uint32_t i = 0; i < seen_bits.size(); ++i) {
      if (!seen_bits[i]) continue;
      // Only blocks still in memory are swept. For the others the copied bit is cleared, which
      // keeps their bit in the table untouched further down.
      SharedNodeBlock block = i < state.table.blocks.size() ? state.table.blocks[i].lock() : nullptr;
      if (block)
        loaded.emplace_back(i, std::move(block));
      else
        seen_bits[i] = false;
    }
  }
  std::vector<NodeId> detached;
  std::vector<std::pair<std::uint32_t, SharedNodeBlock>> flagged;
  for (auto& [index, block] : loaded) {
    std::shared_lock guard(block->lock);
    if (!block->content.holds_discarded) continue;
    flagged.emplace_back(index, block);
    if (auto set = scan_block_for_detached(index, block, block->content.image, detached)) cache.insert(std::move(*set));
  }

  std::vector<NodeId> freed, kept, withdrawn;
  for (NodeId d : detached) {
    // Marks where this node's walk begins in the list, so that a failed walk can be taken back as
    // a whole. If it starts at 4 and fails at size 7, the last three ids move to the withdrawn
    // list.
    const std::size_t mark = freed.size();
    if (auto walked = co_await gather_detached(state, access, cache, d, freed); !walked) {
      VOSSEL_LOG(base::kLogDebug, kSweepLogTarget,
                 "A sweep keeps detached node " + std::to_string(d) + ": " + walked.error().display());
      kept.push_back(d);
      withdrawn.insert(withdrawn.end(), freed.begin() + static_cast<std::ptrdiff_t>(mark), freed.end());
      freed.resize(mark);
    }
  }
  std::sort(withdrawn.begin(), withdrawn.end());
  // Another walk may have gathered a withdrawn node too. It must stay, as the kept node above it
  // still leads to it.
  std::erase_if(freed, [&](NodeId id) { return std::binary_search(withdrawn.begin(), withdrawn.end(), id); });
  std::sort(freed.begin(), freed.end());
  freed.erase(std::unique(freed.begin(), freed.end()), freed.end());

  for (auto& [index, block] : flagged) {
    std::unique_lock guard(block->lock);
    block->content.holds_discarded = false;
  }
  // Runs after the flags were cleared, so that a block with a kept node is scanned again by a
  // later sweep.
  for (NodeId k : kept) {
    if (auto* entry = cache.find(block_index_of(k))) {
      std::unique_lock guard(entry->block->lock);
      entry->block->content.holds_discarded = true;
    }
  }
  {
    std::unique_lock table(state.table_lock);
    auto& bits = state.table.block_bits;
    // The table may have changed size since the bits were copied, hence both bounds.
    for (std::size_t i = 0; i < seen_bits.size() && i < bits.size(); ++i)
      if (seen_bits[i]) bits[i] = false;
    const auto set_bit = [&](std::uint32_t i) {
      // With 4 bits and index 6 the list grows to 7, and the new bits before the last stay false.
      if (bits.size() <= i) bits.resize(std::size_t{i} + 1);
      bits[i] = true;
    };
    // Dirty blocks and blocks with kept nodes get their bit back, so this must follow the clearing
    // above.
    for (const auto& entry : state.table.dirty) set_bit(entry.index);
    for (NodeId k : kept) set_bit(block_index_of(k));
  }

  auto counted = co_await free_detached_slots(state, cache, freed);
  if (!counted) co_return std::unexpected(std::move(counted).error());
  totals.files += counted->files;
  totals.others += counted->others;
  if (!freed.empty()) {
    state.freed_batches.fetch_add(1, std::memory_order_relaxed);
    VOSSEL_LOG(base::kLogDebug, kSweepLogTarget,
               "A sweep freed " + std::to_string(freed.size()) + " detached nodes, kept " + std::to_string(kept.size()));
  }
  co_return totals;
}

}  // namespace vossel::state
