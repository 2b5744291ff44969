#pragma once
// A branch's metadata blob behind its "branch-metadata" record, and the
// claim of a branch name. Both records only change by compare-and-swap from
// a value the writer read, so concurrent writers (tasks or processes) never
// overwrite each other; the loser learns it as `BranchAlreadyExists`.
//
// Log lines: target "vossel_revision::branch", information level.

#include <asio/awaitable.hpp>
#include <string_view>

#include "vossel/branch/metadata_block.hpp"

namespace vossel::branch {

// The blob at `address`, read and checked; any failure carries "Failed to
// deserialize branch metadata".
asio::awaitable<BranchResult<MetadataBlock>> load_branch_metadata_blob(const RepositoryHandle& repository,
                                                                       const Hash32& address);

// Stores `block` as a new metadata blob and gives its address: an empty
// block stores nothing and gives the zero address, one over 1 MiB is
// `Oversized` and stores nothing; a failed store carries "writing metadata".
asio::awaitable<BranchResult<Hash32>> write_branch_metadata_blob(const RepositoryHandle& repository,
                                                                 MetadataView block);

// Swaps "branch-metadata" from `expected` to `desired`. When the record held
// another value: logs "Branch {} has metadata {}, not {}, so it isn't
// rewritten" and fails with `BranchAlreadyExists` carrying the id in hex.
asio::awaitable<BranchResult<void>> swap_branch_metadata(const RepositoryHandle& repository, const BranchId& branch,
                                                         const Hash32& expected, const Hash32& desired);

// Moves the claim of `name` from `expected` (zero: a free name) to
// `claiming`. A claim already held by either id passes; one held by another
// id logs "Name {} maps to {}, not {} or {}, so it stays unchanged" and fails
// with `BranchAlreadyExists` carrying the name. A zero `claiming` id fails
// first with `InvalidArguments` "the branch id claiming the name {} is zero".
asio::awaitable<BranchResult<void>> claim_branch_name(const RepositoryHandle& repository, std::string_view name,
                                                      const BranchId& expected, const BranchId& claiming);

// Writes `block` as a new blob (failure context "Failed to serialize branch
// metadata") and swaps "branch-metadata" from `expected` to it; gives the new
// address. A record that held another value is `BranchAlreadyExists`, which
// callers treat as a conflict.
asio::awaitable<BranchResult<Hash32>> store_branch_metadata_block(const RepositoryHandle& repository,
                                                                  const BranchId& branch, MetadataView block,
                                                                  const Hash32& expected);

// The address the next swap must expect: `address` when it came from the
// local record; else `address` when the local record holds it now, and zero
// (an absent record) otherwise, a failed load included.
asio::awaitable<Hash32> expected_metadata_address(const RepositoryHandle& repository, const BranchId& branch,
                                                  const Hash32& address, bool from_local);

}  // namespace vossel::branch
