#pragma once
// Node locks: the discipline of every edit that relinks nodes. An edit reads
// without locks, locks at most six node blocks exclusively in ascending block
// index (`lock_node_blocks`, the one lock order of all node edits), verifies
// what it read, writes, records the chain change in the generation counters
// and change logs, and releases (`release_node_blocks`), which marks and
// queues the changed blocks. The set is fixed-size: nothing is allocated
// while blocks are locked.

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "vossel/state/node_block.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

inline constexpr std::size_t kMaxLockedBlocks = 6;
inline constexpr const char* kLocksLogTarget = "vossel_revision::state::node::locks";

// Generation counter increments.
inline constexpr std::uint32_t kChildAddedGeneration = 1;
inline constexpr std::uint32_t kChildRemovedGeneration = 0x10000;

struct BlockToLock {
  std::uint32_t index = 0;
  SharedNodeBlock block;  // null: an empty pair
};

class NodeBlockLocks {
 public:
  enum class EntryState : std::uint8_t { Locked = 0, Modified = 1, Empty = 2 };

  struct Entry {
    std::uint32_t index = 0;
    SharedNodeBlock block;
    std::unique_lock<std::shared_mutex> guard;
    EntryState state = EntryState::Empty;
  };

  NodeBlockLocks() = default;
  NodeBlockLocks(NodeBlockLocks&&) = default;
  NodeBlockLocks& operator=(NodeBlockLocks&&) = default;
  // Unlocks without marking anything (as unlock_node_blocks_unchanged).
  ~NodeBlockLocks() = default;

  // The locked content of the block that holds `id`; null when that block is
  // not in the set (the node counts as not locked).
  NodeBlockContent* content_of(NodeId id);
  NodeBlock* block_of(NodeId id);
  // Marks the entry of `id`'s block modified; false when not locked.
  bool mark_modified(NodeId id);

  const std::array<Entry, kMaxLockedBlocks>& entries() const { return entries_; }
  // The entry of block `index`; null when it is not in the set.
  Entry* find(std::uint32_t index);

 private:
  friend NodeBlockLocks lock_node_blocks(std::array<BlockToLock, kMaxLockedBlocks> blocks);
  friend void release_node_blocks(NodeBlockLocks locks, State& state);
  friend void unlock_node_blocks_unchanged(NodeBlockLocks locks);

  std::array<Entry, kMaxLockedBlocks> entries_{};
};

// Locks the given blocks in ascending index; a pair given twice is locked
// once; empty pairs sort last and stay empty entries.
NodeBlockLocks lock_node_blocks(std::array<BlockToLock, kMaxLockedBlocks> blocks);

// Unlocks every entry; modified blocks get their dirty flag and a change
// counter step, and those not dirty before are queued after unlocking.
void release_node_blocks(NodeBlockLocks locks, State& state);

// Unlocks every entry without marking anything (an edit that refused).
void unlock_node_blocks_unchanged(NodeBlockLocks locks);

// Records a change of directory `directory`'s child chain: adds `increment`
// to its generation counter and, when the directory has a change log, logs
// {name hash, child's block, child, kind}. A child whose block is not in the
// set resets the log's history (readers rebuild their listings; logged at
// error level once per process). Nothing happens when the directory's block
// is not in the set.
void record_child_change(NodeBlockLocks& locks, NodeId directory, std::uint32_t increment, std::uint32_t kind,
                         std::uint64_t name_hash, NodeId child);

}  // namespace vossel::state
