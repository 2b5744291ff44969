#pragma once
// Listed paths of a reset that lie inside linked repositories. A path is
// followed through the links it crosses: below each link, the state the
// target's link pins is the target, read through the linked repository's
// stores, and the linked state the working copy's link holds carries the
// dirty marks when it links the same repository at another pin; otherwise
// the pinned state serves as both.
//
// The linked working states a run changed are settled once its walk and
// its discards are over, the innermost first, so a parent always pins a
// stored state: one still dirty or staged is stored and its link re-pinned
// to it and marked dirty; one left clean has its link pinned back to the
// state it was based on and the link's dirty marks cleared.

#include <asio/awaitable.hpp>
#include <cstddef>

#include "vossel/reset/reset_context.hpp"

namespace vossel::reset {

struct LocatedPath {
  bool found = false;  // whether the target holds the path
  // The walk inputs of the repository whose state holds the path (or would
  // hold it): the run's own, or a linked repository's.
  WalkInputs inputs;
  state::NodeId node = state::INVALID_NODE;  // in `inputs.target`, when found
  std::size_t links = 0;                     // links crossed to reach it
};

// Follows `path` from the target's root. Failures: "Failed to find node"
// (the target lookup; past kMaxLinkDepth links `InvalidPath`), "Failed to
// find staged node" (the working copy's link lookup), "Failed to deserialize
// revision state" (opening a linked state).
asio::awaitable<ResetResult<LocatedPath>> locate_target_path(const WalkInputs& inputs, const path::VosselPath& path);

// Settles the context's linked working states. Failures: "Failed to
// deserialize revision state", "Failed to update link pin", "Failed to
// clear the dirty flags"; the states settled before stay settled.
asio::awaitable<ResetResult<void>> settle_linked_working_states(ResetContext& context);

}  // namespace vossel::reset
