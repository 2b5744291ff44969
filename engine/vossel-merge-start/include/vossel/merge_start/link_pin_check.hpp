#pragma once
// Before any linked repository is merged, the links a merge across links
// neither merges nor changes itself are held against the working copy: their
// pins are compared between the endpoints of the parent's prepared merge
// (link_pin_comparison.hpp), and for every link whose pin or mount the
// merged branch moves, the files its folder would get are verified against
// the local file system, so a local edit there refuses the merge before
// anything is written. Left aside: the links already staged or merged by
// this merge, and every link whose path is that of a change or conflict of
// the parent's merge involving a link node (the parent's own application
// decides those). A link the repository's filter decides (its ignore or its
// view set matches the path) is not verified.
//
// Only reads states and files. Runs in the merge start's task.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/merge_start/link_pin_comparison.hpp"
#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

struct LinkPinCheck {
  const repository::Repository* repository = nullptr;  // the parent
  state::SharedState current;                          // the parent's current state
  const MergeChangeSet* prepared = nullptr;            // the parent's prepared merge
  // The staged and merged links: their node ids in the current state.
  std::vector<state::NodeId> handled;
};

// The comparison's records (those with a change were verified). Errors:
// "listing links", "resolving link node path", "deserializing diff endpoint
// states", "comparing link pins with the merged branch", "Failed to start
// filesystem operation", "Failed to finish filesystem operation"; a failed
// verification (a local edit the new pin would overwrite) with "checking
// link pins against the working copy".
asio::awaitable<MergeResult<std::vector<LinkPinComparisonRecord>>> check_link_pins_against_working_copy(
    const LinkPinCheck& check);

}  // namespace vossel::merge_start
