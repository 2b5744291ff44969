#pragma once
// A folder's children as the state diff pairs them: listed once through the
// child walk (which survives concurrent edits), then sorted by name hash so
// that two listings merge in one pass. Staged deletes (both bits of 0x90) are
// listed too; in `list_children_sorted_staged_last` a staged delete comes
// after a live child of the same hash, so the live child is the one paired
// with the other side. Links are not followed here: the diff enters a link
// through the state the link pins.
//
// Plain values; no lock is held when these return.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/state/child_collections.hpp"

namespace vossel::diff {

using state::ChildEntry;

// Ascending by name hash (unsigned); among equal hashes, entries without both
// bits of 0x90 first (stable otherwise). The records of such runs are read
// only when a run exists; a failed read is returned. INVALID gives nothing.
asio::awaitable<state::StateResult<std::vector<ChildEntry>>> list_children_sorted_staged_last(
    state::State& state, const state::StoreAccess& access, state::NodeId folder);

// Ascending by name hash; the order of equal hashes is not fixed.
asio::awaitable<state::StateResult<std::vector<ChildEntry>>> list_children_sorted(state::State& state,
                                                                                  const state::StoreAccess& access,
                                                                                  state::NodeId folder);

}  // namespace vossel::diff
