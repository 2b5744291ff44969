#pragma once
// Whether a conflict between two branches was already settled by an earlier
// merge: for a source change and a target change at the same path, finds the
// last revision in which the source side modified the path and the last
// revision of the source branch that the target side merged through the
// path's file history; the conflict is settled when the first is not newer
// than the second. Walks revision and file history of loaded states; writes
// nothing.
//
// Only two failures end a check with an error: a first parent that cannot
// be opened while walking first parents, and an unreadable changed-node list
// at the start of the merged-revision walk. Every other failure counts as
// "not found" (logged at error level where it means damaged data), so an
// unreadable history answers "unmerged" and the conflict stays a conflict.
//
// Log lines go to "vossel_revision::revision". Tasks share the loaded states
// through their handles and take only read locks.

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vossel/state/node_change.hpp"
#include "vossel/state/state.hpp"

namespace vossel::change {

inline constexpr const char* kRevisionLogTarget = "vossel_revision::revision";

using BranchId = std::array<std::uint8_t, 16>;

struct RevisionRef {
  state::Hash32 id{};
  std::uint64_t number = 0;
  bool operator==(const RevisionRef&) const = default;
};

// A revision's entry in its own changed-node list.
struct NodeChangeInState {
  std::uint16_t action = 0;
  std::uint16_t flags = 0;
};

// The state's id (the address it was opened from), number and first parent.
RevisionRef state_revision(state::State& state);

// The node's entry in the state's changed-node list, or nothing when the
// revision did not change it. Fails with "Failed to deserialize delta block"
// or the state tree's error.
asio::awaitable<state::StateResult<std::optional<NodeChangeInState>>> find_node_change_in_state(
    state::State& state, const state::StoreAccess& access, state::NodeId node);

// The branch recorded under "branch" in the revision's metadata; "Failed to
// deserialize metadata" when the blob cannot be read or lacks it.
asio::awaitable<state::StateResult<BranchId>> load_state_branch_id(state::State& state,
                                                                   const state::StoreAccess& access);

// The revision in which the source side last modified the source change's
// current path: the head when it changed the node, else the node's file
// history step; for a path gone on the source side, the revision in which it
// disappeared, or the branch point when it never existed above it.
asio::awaitable<state::StateResult<RevisionRef>> find_last_modified_source_revision(
    const state::NodeChange& source_change, const state::SharedState& branch_point);

// The last revision of the source branch that the target side merged at the
// target change's current path, found through the node's file history above
// the branch point; nothing when there is none or the node was created on
// the target side.
asio::awaitable<state::StateResult<std::optional<RevisionRef>>> find_last_merged_source_revision(
    const state::NodeChange& target_change, const BranchId& source_branch, const BranchId& target_branch,
    const state::SharedState& branch_point);

// True when the last modification of the path on the source side is at or
// below the last source revision merged into the target side.
asio::awaitable<state::StateResult<bool>> check_source_change_merged(const BranchId& source_branch,
                                                                     const BranchId& target_branch,
                                                                     const state::SharedState& branch_point,
                                                                     const state::NodeChange& source_change,
                                                                     const state::NodeChange& target_change);

// The answer of one history-walk task. The three-way diff passes the target
// side first, so `second_merged` reads "the source change is already merged
// into the target" and `first_merged` the reverse.
struct ConflictMergeAnswers {
  std::size_t position = 0;
  bool second_merged = false;
  bool first_merged = false;
  bool operator==(const ConflictMergeAnswers&) const = default;
};

// Both directions of one conflict pair: first as source against second, then
// (whatever the first answered) second as source against first. The first
// error of either check is the result. `position` passes through.
asio::awaitable<state::StateResult<ConflictMergeAnswers>> check_conflict_merged_both_ways(
    BranchId first_branch, BranchId second_branch, state::SharedState branch_point, std::size_t position,
    state::NodeChange first_change, state::NodeChange second_change);

}  // namespace vossel::change
