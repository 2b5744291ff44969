/*
 * Locks a small set of node blocks together, for edits that touch several nodes at once.
 * lock_node_blocks takes the locks; the caller then edits the contents and marks the entries it
 * changed. release_node_blocks publishes those entries, while unlock_node_blocks_unchanged drops
 * the locks and fits only if nothing was edited. record_child_change belongs between locking and
 * release.
 */
#include "vossel/state/node_locks.hpp"

#include <atomic>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/node_slots.hpp"

namespace vossel::state {

NodeBlockLocks::Entry* NodeBlockLocks::find(std::uint32_t index) {
  for (auto& e : entries_)
    if (e.state != EntryState::Empty && e.index == index) return &e;
  return nullptr;
}

NodeBlockContent* NodeBlockLocks::content_of(NodeId id) {
  auto* e = find(block_index_of(id));
  return e ? &e->block->content : nullptr;
}

NodeBlock* NodeBlockLocks::block_of(NodeId id) {
  auto* e = find(block_index_of(id));
  return e ? e->block.get() : nullptr;
}

// Sets the entry's state and no more; touching and queueing wait for release_node_blocks. False
// means that the node's block is not in the set.
bool NodeBlockLocks::mark_modified(NodeId id) {
  auto* e = find(block_index_of(id));
  if (!e) return false;
  e->state = EntryState::Modified;
  return true;
}

NodeBlockLocks lock_node_blocks(std::array<BlockToLock, kMaxLockedBlocks> blocks) {
  auto key = [](const BlockToLock& b) -> std::uint64_t {
    // A missing block gets a key above any 32-bit index, so it sorts to the end and the locking
    // loop can stop at the first one.
    return b.block ? b.index : std::uint64_t{0x1'0000'0000};
  };
  // Insertion sort: at most six pairs, and no allocation.
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    for (std::size_t j = i; j > 0 && key(blocks[j]) < key(blocks[j - 1]); --j) std::swap(blocks[j], blocks[j - 1]);
  }
  NodeBlockLocks locks;
  std::size_t next = 0;
  for (auto& b : blocks) {
    if (!b.block) break;
    // Nodes may share a block: indices 7, 2, 7 sort to 2, 7, 7, and blocks 2 and 7 are locked.
    // Locking the same mutex twice could hang.
    if (next > 0 && locks.entries_[next - 1].index == b.index) continue;
    auto& e = locks.entries_[next++];
    e.index = b.index;
    // Taking the locks in ascending index order keeps two callers from waiting for each other.
    e.guard = std::unique_lock(b.block->lock);
    e.block = std::move(b.block);
    e.state = NodeBlockLocks::EntryState::Locked;
  }
  return locks;
}

void release_node_blocks(NodeBlockLocks locks, State& state) {
  std::array<bool, kMaxLockedBlocks> to_queue{};
  for (std::size_t i = 0; i < kMaxLockedBlocks; ++i) {
    auto& e = locks.entries_[i];
    if (e.state == NodeBlockLocks::EntryState::Empty) continue;
    if (e.state == NodeBlockLocks::EntryState::Modified) {
      // Noted before touch(). The queueing waits for the second loop, when all the locks are
      // released.
      to_queue[i] = !e.block->content.dirty;
      e.block->content.touch();
    }
    e.guard.unlock();
  }
  for (std::size_t i = 0; i < kMaxLockedBlocks; ++i)
    if (to_queue[i]) queue_dirty_node_block(state, locks.entries_[i].block, locks.entries_[i].index);
}

void unlock_node_blocks_unchanged(NodeBlockLocks locks) {
  for (auto& e : locks.entries_)
    if (e.guard.owns_lock()) e.guard.unlock();
}

void record_child_change(NodeBlockLocks& locks, NodeId directory, std::uint32_t increment, std::uint32_t kind,
                         std::uint64_t name_hash, NodeId child) {
  NodeBlockLocks::Entry* dir = locks.find(block_index_of(directory));
  if (!dir) return;
  const std::uint32_t slot = slot_of(directory);
  // The directory's block lock is held, so a separate load and store lose no increment. With 0 the
  // change is logged but the counter stays.
  if (increment != 0) {
    auto& counter = dir->block->generations[slot];
    counter.store(counter.load(std::memory_order_relaxed) + increment, std::memory_order_release);
  }
  ChildChangeLog* log = dir->block->content.find_change_log(slot);
  if (!log) return;
  if (kind == ChildChange::Removed) ++log->removals;
  NodeBlockLocks::Entry* holder = locks.find(block_index_of(child));
  const std::size_t capacity = log->ring.size();
  if (holder && capacity > 0) {
    // A full ring overwrites its oldest entry: with capacity 4, the fifth change goes to slot 0
    // and oldest_valid moves from 0 to 1.
    log->ring[log->logged % capacity] = ChildChange{name_hash, holder->block, child, kind};
    ++log->logged;
    if (log->logged - log->oldest_valid > capacity) ++log->oldest_valid;
    return;
  }
  // A change that cannot be stored still counts, and the log is invalidated because it now has a
  // gap.
  ++log->logged;
  log->invalidate();
  static std::atomic<bool> reported{false};
  if (holder == nullptr && !reported.exchange(true))
    VOSSEL_LOG(base::kLogError, kLocksLogTarget,
               "Directory " + std::to_string(directory) + ": a chain change was logged without the block of child " +
                   std::to_string(child) + "; its listings rebuild");
}

}  // namespace vossel::state
