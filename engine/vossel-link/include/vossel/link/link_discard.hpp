#pragma once
// Throwing away a staged add of a link undoes the link: its files leave the
// working copy, its entry leaves the staged state's link list, and the
// directory at its path goes back to what the current revision has there
// (recreated and its marks cleared when the revision has a node at the
// path; removed with every parent it leaves empty when not). The unstaging
// then does its common bookkeeping of the discarded node.
//
// Runs in the caller's task; working-copy changes go through the provider
// of `working_copy.realization.operation`, which keeps every write below
// the working copy's root.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/link/link_sync.hpp"

namespace vossel::link {

// The caller's skip flag, else the call's setting for verification.
bool skip_link_verification(bool caller_skips, bool context_skips);

struct AddedLinkUndo {
  std::shared_ptr<const state::StoreAccess> access;  // the repository holding the link
  state::SharedState staged;
  state::SharedState current;  // the last committed revision's state
  NodeId node = state::INVALID_NODE;
  state::Node record;          // the link node
  state::PathValue path;       // given by the caller; used when the node's own path cannot be built
  // Where the link's folder lies in the working copy when that is not its
  // path in the tree (a link inside a layer or a linked repository).
  std::optional<state::PathValue> folder;
  // Opens the linked repository's store access.
  std::function<asio::awaitable<StateResult<std::shared_ptr<const state::StoreAccess>>>(const RepositoryId&)>
      open_linked_access;
  LinkWorkingCopy working_copy;
  bool no_remote_writes = false;  // the call changes states only
  bool skip_verification = false;  // as skip_link_verification gives it
};

// Steps of the link: placing its path below the root ("placing the link
// below the root"), synchronising its files away to the empty state, the
// list entry ("Failed to remove link registry entry"), the placeholder
// directory ("recreating the placeholder directory") and its node's marks
// ("Failed deserializing state node block"); every failure is wrapped once
// more with "Failed to reset staged-add link". Removing emptied directories
// never fails.
asio::awaitable<RealizeResult<void>> undo_added_link(const AddedLinkUndo& undo);

}  // namespace vossel::link
