#pragma once
// Taking back a branch that a merge created in a linked repository when a
// later branch creation of the same merge failed. The branch is looked up
// before it is deleted, so a branch the server no longer has is told apart
// from a delete the server refused.

#include <asio/awaitable.hpp>

#include "vossel/branch/branch_records.hpp"
#include "vossel/branch/repository_handle.hpp"

namespace vossel::merge_start {

// Reaching the revision service fails as `branch::connect_revision_service`
// ("Failed to connect to remote revision service"); a branch the server does
// not have is `BranchNotFound` with "branch missing on remote"; a refused
// delete carries "Failed to delete branch on remote".
asio::awaitable<branch::BranchResult<void>> remove_created_link_branch(const branch::RepositoryHandle& linked,
                                                                        const branch::BranchId& branch);

}  // namespace vossel::merge_start
