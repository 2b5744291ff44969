#pragma once
// The branches a new branch gets in the repositories its states link to.
// Linked repositories keep their states and branch records in the same
// stores under their own repository id. For every linked repository one
// task creates a branch of the new branch's name there (name "-" id in hex
// when the name is taken there), starting at the link's pinned revision,
// and re-points that repository's link nodes of the current (and staged)
// state to it. When the current state changed, it is committed as a new
// revision of the new branch on top of the branch point (message of the
// revision it came from), and a staged state is moved onto that revision.
//
// Tasks run concurrently on the caller's executor and are awaited in
// completion order; the first failure is the result once all ended.
//
// Log lines: target "vossel_revision::branch".

#include <asio/awaitable.hpp>

#include "vossel/branch_create/create_state.hpp"

namespace vossel::branch {

// The handle of the repository `linked` reached through `repository`'s stores.
RepositoryHandle linked_repository_handle(const RepositoryHandle& repository, const RepositoryId& linked);

// Nothing when the states link to no repository. Failures: "Failed to create
// branch for link repository {}" / "Failed to update link reference for link
// repository {}" (the linked repository's id in hex), "listing staged
// links", "listing links", "Failed setting revision metadata", "Failed to
// deserialize revision metadata", "Failed to write revision metadata",
// "Failed to weave history", "Failed to serialize revision state", "Failed
// to serialize staged state", "Task failed".
asio::awaitable<BranchResult<BranchCreateOutcome>> create_linked_branches(const BranchCreateRequest& request,
                                                                          const LinkStates& states);

}  // namespace vossel::branch
