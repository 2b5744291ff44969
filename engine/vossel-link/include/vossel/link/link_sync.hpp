#pragma once
// When a link's pin or mount moves, its folder in the working copy follows:
// the node the link exposes in the new pinned state is found, the changes
// between the old and the new subtree are computed (with paths below the
// link's folder), checked against the working copy and applied, and the
// directories the new subtree no longer holds are handed back to the
// file-system provider, children before parents. Staging a re-pinned link
// (the merge code's step) either only synchronises the folder or restages
// the link node and its link list entry, as the repository's view set says.
//
// Everything runs in the caller's task, one step after the other; the first
// error ends a step with its context. A failure after the working copy was
// partly changed leaves it as far as it got.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/link/nested_links.hpp"
#include "vossel/realize/link_merge_steps.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::link {

using realize::RealizeResult;

// The link's old and new pinned states in its linked repository.
struct LinkStatePair {
  std::optional<NodeId> known_node;  // the caller already knows the source node in the new state
  std::shared_ptr<const state::StoreAccess> linked;  // the linked repository
  state::Hash32 old_state{};  // all zero: the empty state
  state::Hash32 new_state{};
  NodeId old_source = 0;  // the link's `child` in the old state; 0 mounts the root
};

struct ResolvedLinkState {
  std::shared_ptr<const state::StoreAccess> linked;
  state::SharedState old_state;
  state::SharedState new_state;
  NodeId old_source = 0;
  NodeId new_source = 0;
};

// Opens both states ("Failed deserializing state") and chooses the source
// node in the new state: the known node, the root for a root mount, else
// the old mount's path ("Failed resolving link node") looked up in the new
// state ("Failed resolving the subtree a link exposes"); a new state without
// that path fails with the path as the error text.
asio::awaitable<StateResult<ResolvedLinkState>> resolve_link_node_state(const LinkStatePair& pair);

// The changes from the old subtree to the new one, their paths placed below
// `link_path` (the link's folder), moves and copies paired by content and
// sorted. A mount that moved within the linked state deletes the old
// subtree and adds the new one. Failures: "Failed syncing target link".
asio::awaitable<StateResult<std::shared_ptr<state::ChangeList>>> compute_link_target_changes(
    const ResolvedLinkState& link, const state::PathValue& link_path);

// What applying a link's changes needs of the working copy: the realization
// (operation, store, progress) and, for the verification, the working copy's
// probe and current state (both required unless verification is skipped).
struct LinkWorkingCopy {
  realize::ChangesRealization realization;
  realize::LinkedWorkingCopy verification;  // its `operation` is set from `realization`
};

// The changes that may be applied: an empty list comes back unchanged at
// once; otherwise info "Verifying {} link changes with local file system"
// and the working copy's check. Failures: "Failed verifying local file
// system".
asio::awaitable<RealizeResult<std::shared_ptr<const state::ChangeList>>> verify_link_changes(
    const LinkWorkingCopy& working_copy, std::shared_ptr<const state::ChangeList> changes);

// Verifies (unless `skip_verification`), applies the changes ("Failed
// synchronizing link changes") and hands every deleted directory that the
// new side does not hold to the provider, deepest first; the provider's
// errors are dropped. Debug "Realize link changes" and "Removed {},
// emptied by the subtree the mount now exposes".
asio::awaitable<RealizeResult<void>> realize_link_changes(const LinkWorkingCopy& working_copy,
                                                          std::shared_ptr<const state::ChangeList> changes,
                                                          bool skip_verification);

// resolve, compute, realize, in that order.
asio::awaitable<RealizeResult<void>> sync_link_working_copy(const LinkStatePair& pair, const state::PathValue& link_path,
                                                            const LinkWorkingCopy& working_copy, bool skip_verification);

// Whether a re-pinned link is restaged (true) or only synchronised: staged
// when the repository's view set decides the path (a non-empty path other
// than "." that the set matches) or when forced.
bool link_is_staged(const filter::RepositoryFilter* filter, const state::PathValue& link_path, bool force);

// A link the merge re-pins.
struct LinkStageRequest {
  LinkStatePair pair;
  state::PathValue path;      // the link's path in the repository
  state::Node link_node;      // the link node of the selected state
  RepositoryId link_id{};
  NodeId local_node = state::INVALID_NODE;
  state::Hash32 signature{};  // the new pin, for the link list entry
  BranchId branch{};
  bool force = false;
  const filter::RepositoryFilter* filter = nullptr;  // the repository's; null: no view set
};

// The repository side of staging: writing the link node (its `child`
// replaced by the chosen source node) from the selected state into the
// staged state, and the working copy for a link only synchronised.
struct LinkStageServices {
  // Restores the link's path from the selected state with `node`
  // (restore_path_to_selected_state). Its failure gets "Failed staging the
  // link node".
  std::function<asio::awaitable<RealizeResult<void>>(const state::PathValue&, const state::Node&)> restore_link_node;
  // The staged state and its store, whose link list entry is rewritten
  // ("Failed to update link").
  state::SharedState staged;
  std::shared_ptr<const state::StoreAccess> staged_access;
  // For a link only synchronised: the provider whose operation brackets it
  // ("Failed to start filesystem operation" / "Failed to finish filesystem
  // operation"), and the working copy without its operation.
  std::shared_ptr<const working_copy::FilesystemProvider> provider;
  std::function<LinkWorkingCopy(std::shared_ptr<working_copy::FilesystemOperation>)> working_copy;
};

asio::awaitable<RealizeResult<void>> stage_link_node(const LinkStageRequest& request, const LinkStageServices& services);

}  // namespace vossel::link
