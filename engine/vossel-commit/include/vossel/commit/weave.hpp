#pragma once
// History weaving: every node's file-metadata record has a branch slot and a
// merge slot, each naming (revision, node id there, action, flags) of the
// most recent earlier change on the line of first parents, or of the merged
// (cherry-picked) revision. A state cannot name its own id, so what a
// revision changed is written into its children: when a state is committed,
// the delta entries of its parent point the matching nodes' branch slots at
// the parent, and those of its other parent fill the merge slots. The weave
// also gives the state its number: one more than the larger parent's.
//
// It runs once per committed state, after the delta block was written and
// before the state is stored; record changes land in the state's loaded
// blocks at once and reach the store with the state. An error ends it at
// once; records already changed stay changed and the number is not set —
// the caller drops or retries the commit. One block lock at a time.
//
// The warning "Stored history for {} nodes" is written unless the call's
// execution context holds its output back (`output_held`).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "vossel/state/node.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

struct WeaveOptions {
  // Node ids of the new tree and the parent's do not correspond: match them
  // with the counterpart search instead.
  bool self_parent = false;
};

asio::awaitable<state::StateResult<void>> weave_branch_history(const state::StoreAccess& access, state::State& state,
                                                               WeaveOptions options = {});

// The self-parent form of the branch pass; gives the number of records it
// wrote. `parent_id` is the parent's state id, `parent_entries` its delta
// entries.
asio::awaitable<state::StateResult<std::uint32_t>> weave_branch_history_by_counterparts(
    const state::StoreAccess& access, state::State& state, state::State& parent, const state::Hash32& parent_id,
    std::span<const state::DeltaEntry> parent_entries);

// Sets record `slot` of `block` (index `block_index` of `state`): branch
// slot := (revision, entry node, entry action, entry flags); merge slot
// cleared. Queues the block for the next store.
void write_branch_history_slot(state::State& state, const state::SharedFileMetadataBlock& block,
                               std::uint32_t block_index, std::uint32_t slot, const state::Hash32& revision,
                               const state::DeltaEntry& entry);

// Stores `number` and marks the state modified, unless it already holds it.
void set_state_revision_number(state::State& state, std::uint64_t number);

// The node's path, or the empty text when it cannot be built (log lines).
asio::awaitable<std::string> node_path_or_empty(const state::StoreAccess& access, state::State& state,
                                                state::NodeId node);

}  // namespace vossel::commit
