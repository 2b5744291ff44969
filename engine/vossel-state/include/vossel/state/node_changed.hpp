#pragma once
// Whether a node differs from the state it is compared against: a committed
// revision is compared with itself as stored, an uncommitted state with its
// base. The reference state is opened once and kept in a one-entry cache
// shared by the tasks of one comparison.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "vossel/state/state.hpp"

namespace vossel::state {

// Holds one reference state; the lock is held only to read or replace it.
class ReferenceStateCache {
 public:
  SharedState get(const Hash32& address) const;
  void put(SharedState state);

 private:
  mutable std::mutex lock_;
  SharedState state_;
};

// Whether `tree` (whose tree header reports `block_count` blocks) holds a
// live node in the slot of `id` of the same kind as `flags`: the block lies
// below the count, the slot is in use and the node is not `Discarded`.
// Load errors pass.
asio::awaitable<StateResult<bool>> holds_live_node_of_kind(State& tree, const StoreAccess& access,
                                                           std::uint32_t block_count, NodeId id,
                                                           std::uint16_t flags);

// True for the root and for any `Staged` node without reading anything;
// otherwise true exactly when the reference state holds a live node of the
// same kind (file, link or folder) in the slot of `id` (in use: below the
// high-water mark and not on the free list). Open and load errors pass.
asio::awaitable<StateResult<bool>> check_node_changed(State& state, const StoreAccess& access,
                                                      ReferenceStateCache& cache, NodeId id, std::uint16_t flags);

// True for a `Staged` node, false for one that is not `Dirty`, else
// check_node_changed.
asio::awaitable<StateResult<bool>> node_changed_if_dirty(State& state, const StoreAccess& access,
                                                         ReferenceStateCache& cache, NodeId id, std::uint16_t flags);

// False when the flags' `File` bit is `expected_file`, else
// check_node_changed.
asio::awaitable<StateResult<bool>> node_changed_unless_kind(State& state, const StoreAccess& access,
                                                            ReferenceStateCache& cache, NodeId id, std::uint16_t flags,
                                                            bool expected_file);

}  // namespace vossel::state
