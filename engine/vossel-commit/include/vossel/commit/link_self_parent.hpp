#pragma once
// The commit's view of a linked state's merge in progress: the list of links
// the merge recorded, read through the merge's own reader (one blob format),
// and the self-parent test of a link commit.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/commit/delta_block.hpp"
#include "vossel/merge/merge_state_model.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

// The entries of the linked state's merge-state list, read as the merge
// writes it; empty when it records none. A failed read: "Failed to read link
// merge state".
asio::awaitable<CommitResult<std::vector<merge::LinkMergeStateEntry>>> read_link_merge_state(
    const state::StoreAccess& access, state::State& linked);

// Whether the merge in progress in `linked` (its merge-in-progress bit set)
// lists `link`: an entry whose link node is the link's local node and whose
// link entry pins the linked state's merge parent. Without the bit the list
// is not read and the answer is no. A failed read: "Failed reading link
// merge state".
asio::awaitable<CommitResult<bool>> is_self_parent_link(const state::StoreAccess& access, state::State& linked,
                                                        const state::StateLink& link);

}  // namespace vossel::commit
