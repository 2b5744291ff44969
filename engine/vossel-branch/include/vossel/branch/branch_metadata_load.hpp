#pragma once
// A branch's metadata block found by its id, and the checks a new branch's
// parent must pass.
//
// Log lines: target "vossel_revision::branch"; the refusals of the parent
// checks are sent at level 5 without a level check, the missing-parent note
// at level 4 unless logging is off.

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>

#include "vossel/branch/metadata_block.hpp"

namespace vossel::branch {

inline constexpr std::string_view kPersonalCategory = "personal";

// The block behind the branch's "branch-metadata" record (locally, else the
// server's record). When that cannot be read, the server's record of the
// branch is asked for (fetch_and_cache_branch_metadata); sign-in failures
// (codes 16, 17) are returned as they are.
asio::awaitable<BranchResult<MetadataBlock>> load_branch_metadata(const RepositoryHandle& repository,
                                                                  const BranchId& branch);

// The server's record of the branch: its metadata hash is swapped into the
// local record from `known_hash` (the outcome ignored) and the blob under it
// read (a server record without metadata leaves the local record alone and
// reads as an empty block). Without the server's answer (no remote, the
// branch unknown there, or an outage) `local_failure` is the result; sign-in
// failures are returned.
asio::awaitable<BranchResult<MetadataBlock>> fetch_and_cache_branch_metadata(const RepositoryHandle& repository,
                                                                             const BranchId& branch,
                                                                             const Hash32& known_hash,
                                                                             BranchError local_failure);

// May `parent` be the parent of the new branch `branch`? Refusals are
// `InvalidArguments`: "the parent branch id is zero", "branch {} is its own
// parent", "the parent branch {} is personal". A parent whose metadata or
// category cannot be read passes.
asio::awaitable<BranchResult<void>> validate_branch_parent(const RepositoryHandle& repository, const BranchId& branch,
                                                           const std::optional<BranchPoint>& parent);

// The repository's default branch, as the repository layer reads it from
// its metadata.
using DefaultBranchLoader = std::function<asio::awaitable<BranchResult<BranchId>>()>;

// A new branch may start from the all-zero revision only on the default
// branch (or without a parent branch). Reads the default branch only when
// the first stack entry's revision is zero; its failure carries "Failed to
// load repository metadata for parent validation". Refusal:
// `InvalidArguments` "the parent revision is zero on {}, which isn't the
// default branch".
asio::awaitable<BranchResult<void>> check_zero_parent_revision(std::span<const BranchPoint> stack,
                                                               const DefaultBranchLoader& load_default_branch);

}  // namespace vossel::branch
