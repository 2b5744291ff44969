#pragma once
// Settling the lifecycle entries a branch's metadata can be left with. An
// archive and a restore change two records that no lock spans (the
// "branch-metadata" record and a name claim), so a restore first records
// "restoring" = the name it is claiming, and an archive records "released" =
// the name it gives up. Whoever finds such an entry later finishes it: an
// unfinished restore goes back to archived with the name released, and a
// released name's claim is cleared while it still names the branch.
//
// Every change is a compare-and-swap from a value read before; retries after
// a conflict are bounded (`kLifecycleSwapAttempts`), past the bound the last
// conflict is the failure.
//
// Log lines: target "vossel_revision::branch".

#include <asio/awaitable.hpp>
#include <functional>
#include <string_view>
#include <utility>

#include "vossel/branch/branch_metadata_records.hpp"

namespace vossel::branch {

inline constexpr int kLifecycleSwapAttempts = 16;

enum class SettleOutcome {
  RecordChanged,  // the "branch-metadata" swap met another value
  NameReleased,   // the name claim was cleared
  NameKept,       // the claim was left alone
};

// Whether a current metadata block no longer carries the release that is
// being finished (true: leave the claim alone).
using ReleaseSuperseded = std::function<bool(MetadataView block, std::string_view released)>;

// Runs before "branch-metadata" is replaced: finishes an unfinished restore
// or release found in the blob at `current` and gives the address the
// following swap must expect (zero when the record is gone). A blob that
// cannot be read does not block: `current` is given back.
asio::awaitable<BranchResult<Hash32>> settle_branch_metadata_before_update(const RepositoryHandle& repository,
                                                                          const BranchId& branch,
                                                                          const Hash32& current);

// Turns the restore under `restoring` recorded in `block` (read from
// `address`) back into an archived branch that released the name: removes
// "restoring", sets "released" (failure context "Failed to record the
// settled restore in branch metadata") and "archived", swaps the record
// (logs "Settled a restore of branch {} under '{}' that didn't finish" at
// warning level) and releases the name. Gives the new address and outcome.
asio::awaitable<BranchResult<std::pair<Hash32, SettleOutcome>>> settle_unfinished_restore(
    const RepositoryHandle& repository, const BranchId& branch, MetadataView block, const Hash32& address,
    std::string_view restoring, bool address_from_local = true);

// Clears the claim of `released` when it still names `branch` and the
// branch's current metadata still carries the release (`superseded` false).
// A claim naming another branch is logged "Name {} maps to {}, not {}, so it
// stays unchanged" and left; true when the claim was cleared.
asio::awaitable<BranchResult<bool>> release_name_claim_if_unchanged(const RepositoryHandle& repository,
                                                                   const BranchId& branch, std::string_view released,
                                                                   ReleaseSuperseded superseded);

// The predicate of a settled release: "released" absent or another text.
bool release_superseded_by_entry(MetadataView block, std::string_view released);

// The blob the branch's "branch-metadata" record names, locally or from the
// server's record.
asio::awaitable<BranchResult<MetadataBlock>> load_current_branch_metadata(const RepositoryHandle& repository,
                                                                         const BranchId& branch);

}  // namespace vossel::branch
