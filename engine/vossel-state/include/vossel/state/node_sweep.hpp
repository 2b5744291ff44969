#pragma once
// Sweeping: freeing the slots of detached nodes (flagged `Discarded` and
// unlinked, their subtrees untouched) and of the ids queued in the state's
// pending-release queue, each with its whole subtree, in one pass per block.
// And the commit's last step on a new revision's state: metadata, the
// identical-tree check, the header reset, the sweep and the store.
//
// Locks: the sweep holds at most one block lock at a time and none across a
// wait; the block index set is read and rewritten under the table lock, and
// the rewrite keeps every block still queued dirty. Frees run under the node
// allocation permit and each block's exclusive lock. A detached node whose
// subtree cannot be read stays detached for the next sweep.

#include <asio/awaitable.hpp>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vossel/state/state.hpp"

namespace vossel::state {

inline constexpr const char* kSweepLogTarget = "vossel_revision::state::node::sweep";
inline constexpr const char* kCommitLogTarget = "vossel_revision::commit";

// A block the sweep has loaded, with the slots that were free when it did.
struct SweepBlock {
  std::uint32_t index = 0;
  SharedNodeBlock block;
  std::bitset<kSlotsPerBlock> free;
  std::uint32_t high_water = 0;
};

// Sorted by block index; searched by bisection.
struct SweepBlockCache {
  std::vector<SweepBlock> blocks;
  SweepBlock* find(std::uint32_t index);
  SweepBlock& insert(SweepBlock block);
};

// The free set of an image: its free list (at most free-count links, each
// taken by its low nine bits) and its high-water mark.
SweepBlock compute_free_set(std::uint32_t index, const SharedNodeBlock& block, const BlockImage& image);
// True at or above the high-water mark, else the slot's bit.
bool free_set_contains(const SweepBlock& block, std::uint32_t slot);

// Appends every `Discarded` slot below the high-water mark that is not free
// and gives the free set; nothing when the `Discarded` count equals the free
// count (no detached node in the block).
std::optional<SweepBlock> scan_block_for_detached(std::uint32_t index, const SharedNodeBlock& block,
                                                  const BlockImage& image, std::vector<NodeId>& out);

// The cached entry of block `index`, loading it when it is not cached.
asio::awaitable<StateResult<SweepBlock*>> cache_sweep_block(SweepBlockCache& cache, State& state,
                                                            const StoreAccess& access, std::uint32_t index);

struct FreedTotals {
  std::uint64_t files = 0;
  std::uint64_t others = 0;
};

// Frees the listed (ascending) ids that are still in use, block by block;
// `Internal` "a free's block {} was not resolved" for a block not cached.
asio::awaitable<StateResult<FreedTotals>> free_detached_slots(State& state, SweepBlockCache& cache,
                                                              const std::vector<NodeId>& ids);

asio::awaitable<StateResult<FreedTotals>> sweep_detached_nodes(State& state, const StoreAccess& access);

// Tracks the content writes of one commit; its progress callback, when it
// has one, reports them (event 113 with `with_event_progress`).
class WriteTracker {
 public:
  using Progress = std::function<void(const std::array<std::uint8_t, 16>&, std::uint32_t)>;
  explicit WriteTracker(Progress progress = {}) : progress_(std::move(progress)) {}
  // A tracker whose progress goes to the current engine call as event 113.
  static std::shared_ptr<WriteTracker> with_event_progress();
  void report_progress(const std::array<std::uint8_t, 16>& value, std::uint32_t count) const {
    if (progress_) progress_(value, count);
  }

 private:
  Progress progress_;
};

// What the commit hands to its last step. The two steps of the commit driver
// that live with it (fragmenting and rehashing, weaving the branch history)
// come as callables; either may be empty.
struct CommitOperation {
  SharedState new_state;
  SharedState current_state;
  std::shared_ptr<const StoreAccess> access;
  bool force = false;
  std::vector<std::uint8_t> metadata;
  std::shared_ptr<WriteTracker> tracker;
  std::function<asio::awaitable<StateResult<void>>(CommitOperation&)> fragment_files_and_rehash_tree;
  std::function<asio::awaitable<StateResult<void>>(CommitOperation&)> weave_branch_history;
  // Set when the identical-tree check refused, so callers tell "nothing to
  // commit" from a step that failed with `NodeNotFound` of its own.
  bool refused_identical_tree = false;
};

// Stores `metadata` as a record; empty stores nothing and gives the zero
// address; over 1 MiB fails with `Oversized` ("metadata size {} exceeds {}
// byte limit; ..."); a failed store carries "writing metadata".
asio::awaitable<StateResult<Hash32>> poll_write_metadata(const StoreAccess& access,
                                                         std::span<const std::uint8_t> metadata);
// Sets the revision metadata address and the dirty flag under the header lock.
void write_locked_record_id(State& state, const Hash32& address);

// Finishes the new revision's state and stores it; gives its address. A
// state that still holds a node parked under a temporary name is refused
// (`Internal` "Commit refused: node {} is still parked as {}"), an identical
// tree without `force` is `NodeNotFound`. Step errors carry "Failed to write
// commit metadata", "Failed to read revision tree data", "Failed to free the
// detached slots" or "Failed to serialize revision state".
asio::awaitable<StateResult<Hash32>> commit_sweep_and_store_state(CommitOperation& operation);

}  // namespace vossel::state
