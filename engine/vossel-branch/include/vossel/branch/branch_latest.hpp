#pragma once
// Moving a branch's latest revision. "branch-head" only ever changes by
// compare-and-swap from the value the writer read before, so two instances
// (or processes) committing on one branch never overwrite each other: the
// second one learns that the branch advanced. The bookkeeping records that
// follow a successful swap are plain stores (last writer wins):
//   "branch-head-status"  the latest revision stored by the last swap;
//   "branch-head-history" the address of the newest history record, 64 bytes
//                         of content: the revision, then the address of the
//                         record before it (all zero for the first), so the
//                         records form a list from the newest back;
//   "branch-last-sync"    the revision the branch was last synchronised to.
//
// Log lines: target "vossel_revision::branch", information level.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <string_view>

#include "vossel/branch/branch_records.hpp"

namespace vossel::branch {

inline constexpr std::string_view kBranchHeadStatusRecord = "branch-head-status";
inline constexpr std::string_view kBranchHeadHistoryRecord = "branch-head-history";
inline constexpr std::string_view kBranchLastSyncRecord = "branch-last-sync";
inline constexpr std::size_t kBranchHistoryRecordSize = 64;

// Plain store of one record (logged "Store {} = {} for branch {} repository
// {}"); a store failure gets "Failed to store data in mutable store".
asio::awaitable<BranchResult<void>> store_branch_record(const RepositoryHandle& repository, std::string_view record,
                                                        const BranchId& branch, const Hash32& value);

// Swaps "branch-head" from `expected` (all zero: no head) to `latest`. When
// the head held something else, logs "Branch {} advanced to {} while storing
// latest {} (expected {})" and fails with `BranchAdvanced`, writing nothing.
// After the swap: "branch-head-status" gets `latest` (zero with
// `zero_status`; a failure is dropped), then, unless `latest` is zero or the
// newest history record already names it, a history record is written
// ("Failed to write branch latest history") and "branch-head-history" moved
// to it. A failure there leaves the new head in place. With the call's
// `history_off` switch only "branch-head" changes.
asio::awaitable<BranchResult<void>> store_branch_latest(const RepositoryHandle& repository, const BranchId& branch,
                                                        const Hash32& expected, const Hash32& latest,
                                                        bool zero_status = false);

// Records `revision` as the branch's last synchronisation; a failed write is
// logged and dropped (the mark only saves work later, it never decides).
asio::awaitable<void> store_branch_last_sync(const RepositoryHandle& repository, const BranchId& branch,
                                             const Hash32& revision);

// Moves "branch-head" from `expected` to `latest` with a zero status (the
// clone's and creation's form), then records `latest` as the last sync.
// Only the head update can fail.
asio::awaitable<BranchResult<void>> set_branch_head_and_last_sync(const RepositoryHandle& repository,
                                                                  const BranchId& branch, const Hash32& expected,
                                                                  const Hash32& latest);

// The record at `address` (64 bytes: revision, previous record's address);
// the all-zero address reads as 64 zero bytes without touching the store.
asio::awaitable<BranchResult<std::array<std::uint8_t, kBranchHistoryRecordSize>>> read_branch_history_record(
    const RepositoryHandle& repository, const Hash32& address);

}  // namespace vossel::branch
