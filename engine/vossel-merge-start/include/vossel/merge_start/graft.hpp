#pragma once
// Adopting subtrees that lie outside the working copy's view: a `Graft`
// change stands for a whole subtree the merge did not descend into, so the
// source's version of it is copied straight into the staged state (nodes
// added, overwritten, staged as deleted, with their file metadata); nothing
// is written to the working copy.
//
// Each graft runs as a task of its own, all at once, on the caller's
// executor (so with its execution context); they write into one staged
// state through the tree services' own locks. Node records are written
// under their block's write lock, and only while the slot still holds the
// node that was read (same parent and name hash, not discarded).

#include <asio/awaitable.hpp>
#include <cstdint>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

// Writes the source node's size, mode and address into staged node `target`
// and marks it `StagedMerge`. A slot that changed since it was read (another
// node now, or discarded) fails with "Grafted node changed while it was
// overwritten" and marks nothing, so the merge never records a node it did
// not write. Contexts "loading graft overwrite block", "staging grafted node".
asio::awaitable<MergeResult<void>> overwrite_grafted_node(const state::StoreAccess& access, state::State& staged,
                                                          state::NodeId target, const state::Node& source);

// Marks the chain above an adopted node `StagedMerge` up to the first node
// that already carries it; the root only ever gets `Staged`.
asio::awaitable<MergeResult<void>> stage_adopted_node_ancestors(const state::StoreAccess& access, state::State& staged,
                                                                state::NodeId start);

// One graft: the nodes touched. Links inside the subtree are adopted with
// their list entries: a link the source deletes or moves away loses its
// entry, a link the source adds, moves or repins is registered at its node
// with the source's pin and branch (as a realized link is, dropping an
// entry of another repository left at the node), and an overwritten link
// takes the source's pin and start node. Errors: "Invalid graft path" (context
// "resolving graft path"), "diffing the adopted subtree", "removing adopted
// link", "resolving adopted node", "Invalid adopted node parent", "adding
// adopted node", "relinking adopted move", "repinning grafted link",
// "registering adopted link" (over "Failed to add link {} at {} to the link
// registry" / "Failed to update link {} at {} in the link registry"),
// "staging adopted delete".
asio::awaitable<MergeResult<std::uint64_t>> graft_adopted_subtree(const state::StoreAccess& access,
                                                                  state::State& staged, const state::NodeChange& graft);

// Every graft; the first error to end is the phase's, after the others ran;
// a task that ends without a result fails with "Graft task failed". Logs
// "Grafted {} out-of-view subtrees, {} nodes touched" (warning) when there
// were grafts.
asio::awaitable<MergeResult<std::uint64_t>> graft_out_of_view_subtrees(const state::StoreAccess& access,
                                                                       state::State& staged,
                                                                       const state::ChangeList& grafts);

}  // namespace vossel::merge_start
