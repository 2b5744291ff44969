#pragma once
// Loaded node blocks and file-metadata blocks, shared by reference counting
// among a state's block table, its dirty queue and every reader.
//
// Locks: `lock` (a short blocking reader-writer lock, never held across a
// suspension point) guards `content` and `change_logs`; readers copy records
// and names under the shared side, every change takes the exclusive side.
// The 512 generation counters are read with acquire ordering and changed only
// under the exclusive lock. `names_loaded` and `queued` are atomics.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "vossel/state/block_format.hpp"

namespace vossel::state {

class NodeBlock;

// One recorded change of a directory's child chain.
struct ChildChange {
  enum Kind : std::uint32_t { Added = 0, Removed = 1, Empty = 2 };
  std::uint64_t name_hash = 0;
  std::weak_ptr<NodeBlock> block;  // the block that holds the child
  NodeId child = INVALID_NODE;
  std::uint32_t kind = Empty;
};

// The recent changes of one directory slot's children, kept for readers that
// keep listings; created by those readers with a fixed ring capacity.
struct ChildChangeLog {
  std::uint16_t slot = 0;
  std::vector<ChildChange> ring;  // capacity = ring.size(), fixed at creation
  std::uint32_t logged = 0;        // changes ever recorded
  std::uint32_t oldest_valid = 0;  // first sequence number still in the ring
  std::int32_t removals = 0;
  std::int32_t same_hash_renames = 0;

  // Forget the history: readers rebuild their listings.
  void invalidate() { oldest_valid = logged; }
};

struct NodeBlockContent {
  NodeBlockContent() = default;
  explicit NodeBlockContent(BlockImage stored) : image(std::move(stored)) {}

  BlockImage image;
  std::vector<std::uint8_t> names;
  std::uint64_t change_counter = 0;
  std::uint64_t stored_counter = 0;
  bool dirty = false;
  bool regained_free_space = false;
  bool holds_discarded = false;
  // Sorted by slot; searched by binary search.
  std::vector<ChildChangeLog> change_logs;

  ChildChangeLog* find_change_log(std::uint32_t slot);
  // Marks a change: dirty flag and change counter.
  void touch() {
    dirty = true;
    ++change_counter;
  }
};

class NodeBlock {
 public:
  // A block over a zeroed image; `from_stored` and the others say more.
  NodeBlock() = default;
  // A block that takes `image` over as it is (no other image is made).
  explicit NodeBlock(BlockImage image) : content(std::move(image)) {}

  // A block built from stored bytes (names not loaded, holds discarded) or
  // an empty one (names loaded, nothing discarded).
  static std::shared_ptr<NodeBlock> from_stored(BlockImage image);
  static std::shared_ptr<NodeBlock> created_empty(std::uint32_t block_index);
  static std::shared_ptr<NodeBlock> from_converted(ConvertedBlock converted);

  mutable std::shared_mutex lock;
  NodeBlockContent content;  // guarded by lock

  std::array<std::atomic<std::uint32_t>, kSlotsPerBlock> generations{};
  std::atomic<bool> names_loaded{false};
  std::atomic<bool> queued{false};

  std::uint32_t generation(std::uint32_t slot) const {
    return generations[slot & 0x1FF].load(std::memory_order_acquire);
  }

  // A copy of the record in `slot`, taken under the shared lock.
  Node read_node(std::uint32_t slot) const;
};

using SharedNodeBlock = std::shared_ptr<NodeBlock>;

class FileMetadataBlock {
 public:
  mutable std::shared_mutex lock;
  FileMetadataImage image;  // guarded by lock
  std::uint64_t change_counter = 0;
  std::uint64_t stored_counter = 0;
  bool dirty = false;
  std::atomic<bool> queued{false};
};

using SharedFileMetadataBlock = std::shared_ptr<FileMetadataBlock>;

// Copies the slot's record under the block's shared lock.
NodeFileMetadata read_node_file_metadata(const FileMetadataBlock& block, std::uint32_t slot);

}  // namespace vossel::state
