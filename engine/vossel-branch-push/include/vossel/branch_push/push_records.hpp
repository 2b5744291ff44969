#pragma once
// The per-branch records the push reads besides the head: the revision the
// branch was last synchronised with and whether its head status is set.
//
// Log lines: none.

#include <asio/awaitable.hpp>

#include "vossel/branch_push/push_target.hpp"

namespace vossel::branch_push {

// "branch-last-sync" when stored; else the branch point of the first entry
// of the branch's parent chain; else (and when the metadata cannot be read)
// `NotFound` whose text is the branch id in hex.
asio::awaitable<BranchResult<Hash32>> load_branch_last_sync(const RepositoryHandle& repository,
                                                            const BranchId& branch);

// Whether "branch-head-status" holds a non-zero value. The zero branch and a
// missing record answer false without failing; other failures are returned.
asio::awaitable<BranchResult<bool>> load_branch_head_status(const RepositoryHandle& repository,
                                                           const BranchId& branch);

}  // namespace vossel::branch_push
