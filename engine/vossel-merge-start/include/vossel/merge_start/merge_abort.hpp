#pragma once
// Taking a merge back: the working copy returns to the current state
// wherever the staged merge differs from it, the conflict side files go,
// the staged anchor is cleared and the paths that were dirty before the
// merge are marked dirty again.
//
// Events: 17, 48 or 57 when the abort starts (staged state id, current
// state id) and 18, 49 or 58 once the changes to take back are counted,
// before any is written back, for a merge, cherry-pick or revert.
//
// The caller holds the repository's write token.

#include <asio/awaitable.hpp>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

struct MergeAbortEventData {
  Hash32 staged{};
  Hash32 current{};
};

// Success when the staged state's kind is `expected`; "No merge is in
// progress" when it holds none, "Invalid merge type" for another kind.
MergeResult<void> check_merge_kind(const state::State& staged, MergeKind expected);

// Errors: contexts "loading current anchor", "deserializing staged state",
// the kind check's refusals, "deserializing current state", "running merge
// abort diff", "Failed to start filesystem operation", "realizing abort
// changes", "Failed to finish filesystem operation"; and, after the working
// copy was restored, "clearing the staged anchor": an abort that cannot
// drop the staged state reports it rather than leaving the merge in place
// silently. The merge carry is given back only when its parents are the
// merge's (the staged state's base and merge source ids); a stale one is
// discarded. Its failures are ignored.
asio::awaitable<MergeResult<void>> discard_merge_state(const repository::Repository& repository, MergeKind expected);

// The cherry-pick and revert aborts' entry (`expected` CherryPick or
// Revert): the same discard. The carry's paths go back inside a file-system
// operation of their own either way, so nothing sets the two entries apart.
asio::awaitable<MergeResult<void>> discard_merge_state_for_pick(const repository::Repository& repository,
                                                                MergeKind expected);

// The branch merge abort without arguments: every link the merge reached,
// then the repository's own merge (link_abort.hpp).
asio::awaitable<MergeResult<void>> merge_abort(const repository::Repository& repository);

}  // namespace vossel::merge_start
