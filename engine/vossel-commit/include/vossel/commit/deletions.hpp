#pragma once
// Committing the deletions of a staged tree. While the commit's walk visits
// the staged tree it lists the nodes staged for deletion and, through the
// discards of deleted directories, the nodes below them. Once the walk has
// ended, `commit_deletions` turns the two lists into committed deletions:
//
//   1. an unresolved merge conflict below a deleted node refuses the commit
//      (`Conflict` carrying its path);
//   2. each deleted node gets a delta entry under the id the base tree knows
//      it by, or none when the base tree never held it (added and deleted
//      again before this commit), or when there is no base tree at all;
//   3. the deleted nodes leave the tree with their subtrees, and the slots
//      of deleted directories and of the nodes below them are freed and
//      counted.
//
// The base tree is the one the commit compares against: the state the
// staged tree was built on, the commit's own first parent when the commit
// is its own parent (a merge in progress), or none on a first commit.
//
// Locks: each list is taken whole under its own lock; the delta buffer is
// locked once for the entries of the nodes below and once per deleted node;
// node blocks are read under their shared lock and changed under their
// exclusive lock (through the state tree's edits). No two are held together.
//
// Failures end the step at once; delta entries already appended and nodes
// already discarded stay (the commit as a whole fails).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vossel/commit/delta_block.hpp"
#include "vossel/commit/pipeline.hpp"
#include "vossel/commit/walk.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

// One listed node and its flags as they were when it was listed.
using DeletionItem = std::pair<state::NodeId, std::uint16_t>;

// Which delta id each deleted node is recorded under. Ids without an entry
// stand for themselves while there is a base tree; an entry without a
// counterpart means the node gets no delta entry.
class DeletionMap {
 public:
  struct Entry {
    state::NodeId node = 0;
    std::optional<state::NodeId> counterpart;
    bool operator==(const Entry&) const = default;
  };

  DeletionMap() = default;
  // `entries` need not be sorted.
  DeletionMap(bool has_base, std::vector<Entry> entries);

  // The id to record `node`'s delta entry under, or none for no entry.
  std::optional<state::NodeId> lookup(state::NodeId node) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  bool has_base_ = false;
  std::vector<Entry> entries_;  // ascending by node
};

// The deletion step (a `DeletionStep`). Adds the numbers of freed file
// nodes and of other freed nodes to the progress record.
asio::awaitable<CommitResult<void>> commit_deletions(DeletionStepInputs inputs);

// Mode ReferenceState: a listed node (deleted first, then below) that is neither
// `Dirty` nor `Staged`, or the root, stands for itself; any other stands for
// itself only when the base tree holds a live node of the same kind under
// its id, else it gets no delta entry.
asio::awaitable<CommitResult<DeletionMap>> map_deleted_to_reference(const state::StoreAccess& access,
                                                                    const state::Hash32& base_id,
                                                                    std::span<const DeletionItem> deleted,
                                                                    std::span<const DeletionItem> below);

// Mode SelfParent: every listed node stands for its counterpart in the self
// parent's tree when there is one of the same kind (file, link, directory),
// else it gets no delta entry.
asio::awaitable<CommitResult<DeletionMap>> map_deleted_to_self_parent(const state::StoreAccess& access,
                                                                      state::State& staged,
                                                                      const state::Hash32& self_parent,
                                                                      std::span<const DeletionItem> deleted,
                                                                      std::span<const DeletionItem> below);

// Frees the slots of `ids` (ascending) that are still in use, block by
// block, and counts them by kind. Blocks are loaded once each.
asio::awaitable<CommitResult<state::FreedTotals>> free_discarded_slots(const state::StoreAccess& access,
                                                                       state::State& staged,
                                                                       const std::vector<state::NodeId>& ids);

}  // namespace vossel::commit
