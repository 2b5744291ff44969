#pragma once
// Re-marking the dirty carry: when a staged state is rebuilt on a new base,
// the moves and marks the old staged state held for the working copy (and
// did not stage) are put on the new one, so a moved file does not show as a
// delete plus an add and a modified file does not look clean.
//
// Moves are re-applied in two passes: first every moved node is renamed in
// place to ".vossel-returning-<id>", so moves that swap or chain names never
// collide; then, in reverse order, each node is moved to its target (missing
// folders created as dirty adds) with its dirty move marks. A move that
// cannot land (its node gone, its target below a file or its name held by
// another node, a folder moved into itself) gives the node its name back and
// is reported. When the second pass fails, every node still under its
// temporary name is renamed back before the error is returned, so no
// temporary name stays in the state.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/dirty/dirty_run.hpp"

namespace vossel::dirty {

// The moves that were not re-applied. Errors: "Failed to read a node to mark
// moved", "Failed to rename a node to mark moved", "Failed to read the
// directory to mark a node moved into", "Failed deserializing state node
// block", "Failed to move the node", "Failed to mark node as dirty move",
// "Failed to mark children as dirty moved", "Failed to propagate dirty to
// source parent", "Failed to read the committed name of a node", "Failed to
// rename a node back to its committed name", and those of creating folders.
asio::awaitable<StateResult<std::vector<const DirtyCarryMove*>>> remark_carried_moves(
    DirtyRunContext& context, const std::vector<DirtyCarryMove>& moves);

// Re-applies carried marks on nodes that are still live with the carried
// kind, skipping the nodes of `not_reapplied`; true when one was marked.
// Errors: "Failed to read a node to mark dirty again", "Failed to mark a node
// dirty again".
asio::awaitable<StateResult<bool>> remark_carried_dirty_marks(DirtyRunContext& context,
                                                              const std::vector<DirtyCarryMark>& marks,
                                                              const std::vector<const DirtyCarryMove*>& not_reapplied);

// The dirty bits a moved node takes from its flag word: `DirtyAdd` for an
// add, 0x0128 for an unstaged modified file, else `DirtyMove`.
std::uint16_t moved_node_dirty_bits(std::uint16_t flags);
// Whether the flag word marks a delete (staged or dirty).
bool moved_node_deleted(std::uint16_t flags);

// Marks the contents of moved folder `folder` (deleted children only with
// `include_deleted`), missing marks only.
asio::awaitable<StateResult<void>> mark_moved_subtree(state::State& state, const state::StoreAccess& access,
                                                      NodeId folder, bool include_deleted);

// The same with staged marks for a staged move of `folder` with
// `staged_bits`: adds stay `StagedAdd`.
asio::awaitable<StateResult<void>> stage_moved_subtree(state::State& state, const state::StoreAccess& access,
                                                       NodeId folder, std::uint16_t staged_bits,
                                                       bool include_deleted);

// Whether `node` is live (not discarded) with `kind`; id 0 always is.
asio::awaitable<StateResult<bool>> node_is_live_with_kind(state::State& state, const state::StoreAccess& access,
                                                          NodeId node, std::uint32_t kind);

}  // namespace vossel::dirty
