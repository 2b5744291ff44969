#pragma once
// The delta block: one 12-byte entry per node a commit changed, stored as
// one content item per revision and named by the tree header. Layout of an
// entry (little-endian):
//
//   0  u32  node id (in the committed tree, or the counterpart a deletion
//           was mapped to)
//   4  u32  reserved, always 0
//   8  u16  change action, from the node's flags
//  10  u16  change flags (Modify, Merge), from the node's flags
//
// Entries stay in the order they were appended; the order follows the
// concurrent commit work and means nothing. The count is length / 12.
//
// Locks: a `DeltaBuffer`'s lock is taken for writing by each append and by
// the final take, for reading to look at its length; no other lock is held
// with it.

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <shared_mutex>
#include <span>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

inline constexpr std::size_t kDeltaEntrySize = 12;

template <class T>
using CommitResult = std::expected<T, error_set::CommitError>;

// The shared buffer of one state being committed.
struct DeltaBuffer {
  mutable std::shared_mutex lock;
  std::vector<std::uint8_t> bytes;  // guarded by lock

  std::size_t entry_count() const {
    std::shared_lock guard(lock);
    return bytes.size() / kDeltaEntrySize;
  }
};

// First match wins: Delete, Add, Move, Copy, else Keep (a modification or a
// flag-only change).
std::uint16_t delta_action_of(std::uint16_t node_flags);
// Modify when the flags hold StagedModify, Merge when they hold StagedMerge.
std::uint16_t delta_change_flags_of(std::uint16_t node_flags);

std::array<std::uint8_t, kDeltaEntrySize> encode_delta_entry(state::NodeId node, std::uint16_t node_flags);

// Takes the buffer's write lock for the append only.
void append_delta_entry(DeltaBuffer& buffer, state::NodeId node, std::uint16_t node_flags);
// For a caller that already holds the buffer's write lock.
void append_delta_entry_locked(std::vector<std::uint8_t>& bytes, state::NodeId node, std::uint16_t node_flags);

// The whole entries of a stored block, in stored order (`first` is the
// action, `second` the change flags); `trailing` counts the bytes of a
// partial entry at the end, which readers ignore.
struct DecodedDeltaBlock {
  std::vector<state::DeltaEntry> entries;
  std::size_t trailing = 0;
};
DecodedDeltaBlock decode_delta_block(std::span<const std::uint8_t> bytes);

// The tree header's entry count: its u32 at offset 16, written only with
// the delta hash.
inline std::uint32_t delta_entry_count(const state::TreeHeader& tree) { return tree.reserved_a; }

// Points the state's tree header at a delta block: when the held hash
// differs, sets hash and count and marks the tree header changed (the
// state's own flag word is left alone); an equal hash changes nothing.
asio::awaitable<state::StateResult<void>> set_state_delta_block(state::State& state,
                                                                const state::StoreAccess& access,
                                                                const state::Hash32& hash, std::uint32_t count);

// Empties the buffer (whatever happens next), stores its bytes as one item
// (nothing for an empty buffer: the all-zero hash and count 0) and records
// it in the state's tree header.
asio::awaitable<CommitResult<void>> write_commit_delta_block(const state::StoreAccess& access, state::State& state,
                                                             DeltaBuffer& buffer);

}  // namespace vossel::commit
