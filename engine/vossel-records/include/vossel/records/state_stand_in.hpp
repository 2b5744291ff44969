#pragma once
// The least of the revision state tree that the record accessors read: a node
// block (512 node slots under a read-write lock, generation words beside it)
// and a state record (the stored header under the header lock, the state id
// under the block-table lock). The state tree proper replaces these types;
// until then they live here, in their own namespace, so that nothing mistakes
// them for it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vossel::records::stand_in {

inline constexpr std::size_t kNodeSlotsPerBlock = 512;
inline constexpr std::uint32_t kNodeSlotMask = 0x1FF;  // slot of a node id; id >> 9 names the block
inline constexpr std::size_t kNodeRecordSize = 96;
inline constexpr std::size_t kStateHeaderSize = 320;

// One node slot's record, copied whole; its fields are the state tree's.
struct Node {
  std::array<std::uint8_t, kNodeRecordSize> bytes{};
};
static_assert(sizeof(Node) == kNodeRecordSize);

// The block record behind a block's lock.
struct NodeBlockRecord {
  std::array<Node, kNodeSlotsPerBlock> slots{};  // in slot order
};

// A block's guarded part. Lock: `lock` guards `record`; writers hold it
// exclusively, readers shared.
struct NodeBlockGuarded {
  mutable std::shared_mutex lock;
  NodeBlockRecord record;
};

// The handle of a loaded node block: the shared guarded part, and one
// generation word per slot kept outside the lock (atomic, stored with release
// ordering by the writer that holds `block->lock` exclusively).
struct NodeBlockHandle {
  std::shared_ptr<NodeBlockGuarded> block = std::make_shared<NodeBlockGuarded>();
  std::array<std::atomic<std::uint32_t>, kNodeSlotsPerBlock> generations{};
};

using StateHeader = std::array<std::uint8_t, kStateHeaderSize>;
using StateId = std::array<std::uint8_t, 32>;

// A state as shared by its holders (std::shared_ptr is its reference count).
// Locks: `block_table_lock` guards `id`; `header_lock` guards `header`.
// Lock order: block_table_lock, then header_lock; whoever holds both took them
// in that order.
class StateRecord {
 public:
  StateRecord() = default;
  StateRecord(const StateId& id, const StateHeader& header) : id_(id), header_(header) {}
  StateRecord(const StateRecord&) = delete;
  StateRecord& operator=(const StateRecord&) = delete;

  // Runs `read(id, header)` with both locks held shared.
  template <class Read>
  void read_both(Read&& read) const {
    std::shared_lock table(block_table_lock_);
    std::shared_lock head(header_lock_);
    read(static_cast<const StateId&>(id_), static_cast<const StateHeader&>(header_));
  }

  // Runs `write(id, header)` with both locks held exclusively, so readers of
  // both never see half of a change.
  template <class Write>
  void write_both(Write&& write) {
    std::unique_lock table(block_table_lock_);
    std::unique_lock head(header_lock_);
    write(id_, header_);
  }

 private:
  mutable std::shared_mutex block_table_lock_;
  StateId id_{};
  mutable std::shared_mutex header_lock_;
  StateHeader header_{};
};

}  // namespace vossel::records::stand_in
