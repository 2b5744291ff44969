#pragma once
// Moving a branch's local latest revision: its "branch-head" record (changed
// only from the value the writer last saw, so two writers never silently
// overwrite each other), its "branch-head-history" record (the last head
// written; older heads are not kept here) and the "branch-last-sync" record
// that names the revision last taken over from the server.
//
// Log lines: target "vossel_revision::branch", information level.

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "vossel/branch/branch_records.hpp"

namespace vossel::branch {

inline constexpr std::string_view kBranchHeadHistoryRecord = "branch-head-history";
inline constexpr std::string_view kBranchHeadStatusRecord = "branch-head-status";
inline constexpr std::string_view kBranchLastSyncRecord = "branch-last-sync";

// Sets "branch-head" to `revision` when it still holds `previous` (none: the
// record is absent or zero). When another writer moved it, logs "Branch {}
// advanced to {} while storing latest {} (expected {})" and fails with
// `BranchAdvanced`. Then writes "branch-head-history"; its failure gets the
// context "Failed to write branch latest history". Other store failures keep
// their kind.
asio::awaitable<BranchResult<void>> set_branch_latest(const RepositoryHandle& repository, const BranchId& branch,
                                                      const Hash32& revision, const std::optional<Hash32>& previous);

// Writes "branch-last-sync"; a failure is logged and not returned (the
// record only shortens a later comparison with the server).
asio::awaitable<void> store_branch_last_sync(const RepositoryHandle& repository, const BranchId& branch,
                                             const Hash32& revision);

}  // namespace vossel::branch
