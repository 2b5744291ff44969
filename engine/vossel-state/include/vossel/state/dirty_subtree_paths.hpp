#pragma once
// Dirty subtree path collection: when the user stages a folder, the paths
// below it that carry working-copy changes. The walk enters only the
// `Dirty`-marked part of the subtree (dirty marking sets `Dirty` on every
// ancestor of a changed node, so clean nodes are never read by name,
// filtered or entered), applies the repository filter, follows links into
// the states they designate and reports:
//   - every dirty file;
//   - a dirty added folder when it is empty or staged (an unstaged one that
//     holds children is stood for by its dirty content);
//   - a dirty deleted folder, whose children are then not visited.
// A dirty node that the filter holds back is still reported when it changed
// against its reference state and only the inclusion rules hold it back.
//
// Filter bypass: read once per collection from the current execution
// context; with it every node is admitted with an all-zero filter state.
//
// Link depth: the top-level caller passes 0; each collection runs one level
// deeper than its caller, and links met at level 8 or deeper are neither
// entered nor reported. A start node that is itself a link is entered like
// a link met in the walk (its children live in the linked state).
//
// One collection runs as one task with an explicit work stack; each link
// level is a separate suspended operation. Errors end the walk and nothing
// of the partial list is returned.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/state/dirty_walk.hpp"

namespace vossel::state {

// Opens the state at (`repository`, `address`) through `context.open_link`
// and collects there at `link_depth` + 1. Errors: those of opening the state
// (an empty opener fails with "no way to open a linked repository") and of
// the walk.
asio::awaitable<StateResult<std::vector<PathValue>>> collect_dirty_subtree_paths(const DirtyWalkContext& context,
                                                                                const RepositoryId& repository,
                                                                                const Hash32& address, NodeId start,
                                                                                const PathValue& path, int link_depth);

// The walk in one state from `start`, whose path is `path`. The start node
// itself is reported only when it has no children, its path is not the
// root, it is a dirty added folder and the filter admits it. Errors: a
// failed child listing (the start node's own record included) gets the
// context "Failed to get children for dirty path collection"; reads of the
// children and their names, changed checks and linked-state opens pass
// unchanged.
asio::awaitable<StateResult<std::vector<PathValue>>> collect_dirty_subtree_paths_in_state(
    State& state, const StoreAccess& access, const DirtyWalkContext& context, NodeId start, const PathValue& path,
    int link_depth);

}  // namespace vossel::state
