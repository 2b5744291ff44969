#pragma once
// Removing marks and nodes. `clear_state_node` drops a node's staged or
// dirty marks and clears every ancestor directory whose children all became
// clean. A discarded node is unlinked from its parent's chain and either
// flagged `Discarded` (the sweep frees it with its subtree later) or freed at
// once; the subtree of a discarded directory is gathered by a tree of tasks.
//
// Locks: `clear_state_node` never holds two block locks: it scans without
// locks and re-checks under one exclusive lock; a second scan and a re-mark
// let a concurrent mark of a child win over the clear. `unlink_discarded_node`
// locks the block holding the link and the node's block together (ascending,
// as node edits do) and verifies the link before writing, so a concurrent
// edit of the chain is never overwritten. The walk's shared list has its own
// lock; its counters are atomic.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

// Modes of `clear_state_node`.
enum class ClearMode : std::uint8_t {
  ClearStaged = 0,       // the node's staged marks; no walk
  ClearDirty = 1,        // the node's dirty mark, then its clean ancestors
  RecheckAncestors = 2,  // no change to the node; the walk starts at it
};

asio::awaitable<StateResult<void>> clear_state_node(State& state, const StoreAccess& access, NodeId node,
                                                    ClearMode mode);

// Whether `directory`'s chain ends without a child that is dirty, discarded
// or names another parent; a looping chain is not clean. Loads blocks.
asio::awaitable<StateResult<bool>> scan_children_clean(State& state, const StoreAccess& access, NodeId directory);

enum class UnlinkMode : std::uint8_t { FlagDiscarded = 0, FreeSlot = 1 };

struct FreedCounts {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> others{0};
};

// The block a run of unlinks looked up last.
struct UnlinkBlockCache {
  std::uint32_t index = INVALID_NODE;
  SharedNodeBlock block;
};

// Unlinks `node` (its record as read: parent and sibling) from its parent's
// chain and flags or frees it. `Internal` "Discard hierarchy broken: ..."
// when the chain does not reach it, `InvalidNodeHierarchy` on a loop or when
// the node in front of it names another parent, `discard_met_node_error`
// when that one is `Discarded` (either while the chain stays unchanged), and
// `SlowDown` when concurrent edits keep changing the link; nothing is
// written then.
asio::awaitable<StateResult<void>> unlink_discarded_node(State& state, const StoreAccess& access, NodeId node,
                                                         const Node& record, const SharedNodeBlock& node_block,
                                                         UnlinkMode mode, FreedCounts& counts,
                                                         UnlinkBlockCache& cache);

// What the tasks of one discard walk share.
struct DiscardWalkShared {
  std::mutex lock;
  std::vector<std::pair<NodeId, std::uint16_t>> entries;  // guarded by lock
  FreedCounts counts;
  std::atomic<std::uint32_t> tasks{0};
};

// Gathers `directory`'s subtree (first child `first_child`) into `shared`,
// one task per subdirectory on the caller's executor. The first failing
// check (a child naming another parent, a loop, a child already `Discarded`:
// `discard_met_node_error`) or subtask ends the walk (its subtasks are still
// awaited); a task that ended abnormally is `Internal` with the context
// "Discard node task".
asio::awaitable<StateResult<void>> spawn_discard_walk_task(State& state, const StoreAccess& access,
                                                           NodeId directory, NodeId first_child,
                                                           std::shared_ptr<DiscardWalkShared> shared);

// "Discard met node {} below {}, freed or taken already".
StateErrorSet discard_met_node_error(NodeId node, NodeId parent);

struct DiscardOptions {};

// Discards `node` with its subtree: a discarded node is left as it is; a
// file or link is unlinked and freed at once; a directory is unlinked and
// flagged, and its subtree gathered for the sweep. The root cannot be
// discarded (`InvalidArguments`).
asio::awaitable<StateResult<void>> discard_state_node(State& state, const StoreAccess& access, NodeId node,
                                                      DiscardOptions options);

}  // namespace vossel::state
