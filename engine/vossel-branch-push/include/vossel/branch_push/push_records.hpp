#pragma once
// The per-branch records the push reads besides the head: the revision the
// branch was last synchronised with and whether its head status is set.
//
// Log lines: none.

#include <asio/awaitable.hpp>

#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch_push/push_target.hpp"

namespace vossel::branch_push {

// What status, reconciliation and last-sync readers take of a branch: its
// head and its metadata's identity and parents. Texts are empty and
// `created` 0 where the blob has no readable entry.
struct BranchSummary {
  Hash32 head{};
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
  std::vector<branch::BranchPoint> parents;
};

// The head ("branch-head"; its read failure is the result) and the blob's
// entries.
asio::awaitable<BranchResult<BranchSummary>> read_branch_summary(const RepositoryHandle& repository,
                                                                 const BranchId& branch, branch::MetadataView blob);

// "branch-last-sync" when stored; else the branch point of the first entry
// of the branch's parent chain; else (and when the metadata cannot be read)
// `BranchNotFound` carrying the branch id in hex.
asio::awaitable<BranchResult<Hash32>> load_branch_last_sync(const RepositoryHandle& repository,
                                                            const BranchId& branch);

// Whether "branch-head-status" holds a non-zero value. The zero branch and a
// missing record answer false without failing; other failures are returned.
asio::awaitable<BranchResult<bool>> load_branch_head_status(const RepositoryHandle& repository,
                                                           const BranchId& branch);

}  // namespace vossel::branch_push
