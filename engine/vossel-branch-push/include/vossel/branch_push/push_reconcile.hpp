#pragma once
// Comparing one push target's local history with the server before anything
// is uploaded: which revisions the server lacks (in the order they go up),
// which revisions of lines merged into them go up with them, where the local
// line meets the server's history, and whether the server holds revisions
// the local line lacks (diverged).
//
// A branch the server does not know is followed back through its parent
// chain (from its branch metadata) until a branch the server knows, the
// repository's default branch, or a parent known to be in step with the
// server. The chain is followed at most `kParentChainLimit` times; a chain
// that loops fails with "the parent chain of branch {} loops".
//
// Server failures: reaching the remote fails the reconciliation ("acquiring
// remote"), as does reading the repository metadata. Only the server's real
// not-found answer for a branch counts as a branch it does not know (logged
// "... assuming branch does not exist on remote"); every other failed branch
// query is returned with "querying branch on remote", never read as absent.
//
// Log lines: target "vossel_revision::branch::push", information level.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch_push/push_target.hpp"

namespace vossel::branch_push {

// A branch's metadata and its parent chain, nearest parent first.
struct PushBranchMetadata {
  branch::MetadataBlock block;
  std::vector<branch::BranchPoint> parents;
};

// "loading branch metadata" on failure.
asio::awaitable<BranchResult<PushBranchMetadata>> load_push_branch_metadata(const RepositoryHandle& repository,
                                                                            const BranchId& branch);

// The line entries of `revisions` (same order); each state is opened
// ("deserializing revision state") and its links listed.
asio::awaitable<BranchResult<std::vector<LineEntry>>> describe_line_revisions(const RepositoryHandle& repository,
                                                                              const std::vector<Hash32>& revisions,
                                                                              bool on_line);

// The links `revision` pins; "listing the links of revision {}".
asio::awaitable<BranchResult<std::vector<LinkPin>>> list_revision_links(const RepositoryHandle& repository,
                                                                        const Hash32& revision);

// Entries of merged-line revisions not yet in `planned`, in the order found,
// starting from the (parent, second parent) pairs of `merges`.
asio::awaitable<BranchResult<std::vector<LineEntry>>> collect_merged_line(
    const RepositoryHandle& repository, std::vector<std::pair<Hash32, Hash32>> merges, std::set<Hash32>& planned);

asio::awaitable<BranchResult<Reconciliation>> reconcile_push_history(const RepositoryHandle& repository,
                                                                     const PushServices& services,
                                                                     const BranchId& branch, const Hash32& revision);

}  // namespace vossel::branch_push
