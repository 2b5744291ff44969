#pragma once
// Taking propagated marks off the ancestors of a node that went away (a
// reverted dirty add, a staged entry no commit holds). An ancestor carries
// `Dirty` or `Staged` for two reasons: a change of its own, or a marked node
// below it. Once the node that explained the mark is gone, the mark must go
// too, or later runs descend into clean folders and a staged tree that holds
// nothing still looks staged.
//
// From `start` upward, two clears run side by side:
//   - dirty: stops at a node with a dirty action of its own (an action bit
//     while `Dirty` is set and `Staged` is not) or with a `Dirty` child;
//     otherwise `Dirty` and the stamp go, and without `Staged` the action
//     bits too (flags & 0xFC07);
//   - staged: runs only over nodes whose `Staged` is the whole story (flags &
//     0x7FF2 == 0x10: no link, action or merge bit) and stops at a node with
//     a `Staged` child; such a node keeps flags & 0x83EF while `Dirty` is
//     still set, else flags & 0x8007.
// A clear that stopped stays stopped for the nodes above; the walk ends when
// both did, or after the root.
//
// Locks: children are read without a lock; the node's flag word is re-read
// and written under its block's write lock, so a mark set meanwhile on the
// node itself is kept. A changed block is registered as modified once.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::dirty {

// Errors: those of reading a node or its block.
asio::awaitable<state::StateResult<void>> clear_marks_above(state::State& state, const state::StoreAccess& access,
                                                             state::NodeId start);

// Discards `nodes` from `state` with their subtrees, each once (an id given
// twice or already discarded is skipped), marks the state unsaved and
// clears the marks above it from its parent. The first failure ends it;
// what was discarded before stays discarded.
asio::awaitable<state::StateResult<void>> discard_nodes_clearing_above(state::State& state,
                                                                       const state::StoreAccess& access,
                                                                       std::vector<state::NodeId> nodes);

// Nodes of one state waiting for `discard_nodes_clearing_above`.
struct PendingDiscard {
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  std::vector<state::NodeId> nodes;
};

// Discards gathered by concurrent tasks and run once they have all ended
// (a discard under a running walk would free nodes it still reads).
class PendingDiscards {
 public:
  // Appended as it is.
  void push(PendingDiscard entry);
  // Joins the entry of its state, or starts one.
  void add(state::SharedState state, std::shared_ptr<const state::StoreAccess> access, state::NodeId node);
  std::vector<PendingDiscard> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<PendingDiscard> entries_;
};

}  // namespace vossel::dirty
