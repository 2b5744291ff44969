#pragma once
// Which revision of a branch a merge works against when the branch exists
// locally and on the server: the server's latest when the local line lies
// inside the server's line, the local latest when the server's line lies
// inside the local one, and, for a branch merged with its own server side,
// the server's latest when the lines have diverged.
//
// Log lines: target "vossel_revision::branch::merge", information level.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "vossel/find/branch_head.hpp"

namespace vossel::find {

inline constexpr const char* kMergeLogTarget = "vossel_revision::branch::merge";

struct MergeRevisionInfo {
  Hash32 merge_revision{};
  Hash32 revision_to_merge{};
  BranchId target_branch{};
  BranchId incoming_branch{};
  std::uint64_t merge_revision_number = 0;
  bool operator==(const MergeRevisionInfo&) const = default;
};

// Reads only; the history walks may store listed states locally.
//   - the local latest: the target branch's head; a failure to read it only
//     makes it absent;
//   - the server's latest: not asked when the call is local-only or the
//     repository has no remote; the server saying the branch is not there
//     makes it absent; any other failure fails the call ("acquiring remote",
//     "loading remote branch latest");
//   - neither: "Unable to load latest revision" when the branch's metadata
//     record exists, else "Branch not found";
//   - diverged lines of different branches: context "locating divergent
//     source revision" around the search's error;
//   - same branch and the revision to merge is the merge revision:
//     "Cannot merge a branch with itself".
asio::awaitable<BranchResult<MergeRevisionInfo>> find_common_branch_revision(const Hash32& revision_to_merge,
                                                                             const BranchId& target_branch,
                                                                             const BranchId& incoming_branch,
                                                                             const RepositoryHandle& repository);

}  // namespace vossel::find
