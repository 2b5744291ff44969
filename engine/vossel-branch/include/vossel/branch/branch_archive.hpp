#pragma once
// Archiving a branch and restoring an archived one. A branch is never erased:
// archiving marks its metadata "archived" and gives up its name claim;
// creating a branch with an archived branch's id brings it back, possibly
// under a new name. Both touch two records that only change by
// compare-and-swap (the "branch-metadata" record and a name claim), so a
// restore records itself ("restoring") before it claims the name, and any
// reader that finds an unfinished one settles it (branch_lifecycle.hpp).
//
// A conflicting swap re-reads and decides again; the retries are bounded
// (`kLifecycleSwapAttempts`) and past the bound the last conflict is the
// failure.
//
// Log lines: target "vossel_revision::branch".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/branch/branch_lifecycle.hpp"
#include "vossel/branch/branch_metadata_load.hpp"

namespace vossel::branch {

// Engine event 13: a branch was archived.
inline constexpr std::uint32_t kBranchArchivedEvent = 13;
struct BranchArchivedEvent {
  std::string name;
};

// The archive call's arguments.
struct VosselBranchArchiveArgs {
  std::string branch;
  std::string layer;
  bool include_layers = false;
  std::string link;
  bool include_links = false;
};

// What archiving needs of the repository layer above this one.
struct ArchiveServices {
  // The branch the instance's current anchor names; a failure is ignored.
  std::function<asio::awaitable<BranchResult<BranchId>>()> current_branch;
  // The repository's default branch.
  DefaultBranchLoader default_branch;
};

// Clears the claim of `name` while it names `branch`; a claim naming another
// branch is logged "Name {} maps to {}, not {}, so it stays unchanged" and
// fails with `BranchNotFound` carrying the name.
asio::awaitable<BranchResult<void>> clear_branch_name_claim(const RepositoryHandle& repository, const BranchId& branch,
                                                            std::string_view name);

// Archives `branch`. Refusals: `DeleteCurrent` (the instance is on it, id in
// hex), `DeleteProtected` / `DeleteDefault` (name), `BranchNotFound` (an
// empty name: id in hex; a name that no longer leads to the branch: the
// name). A dry run (the call's execution context) checks and writes nothing.
// Sends event 13 with the name when the call's event level is 2 or more.
asio::awaitable<BranchResult<void>> update_branch_lifecycle(const RepositoryHandle& repository,
                                                            const ArchiveServices& services, const BranchId& branch);

// A creation request as restore sees it.
struct BranchRestoreRequest {
  BranchId id{};
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
};

// Restores the archived branch `request.id` under `request.name`; false when
// the id has no metadata record (nothing to restore). Refusals are
// `BranchAlreadyExists`. A dry run decides and writes nothing.
asio::awaitable<BranchResult<bool>> restore_archived_branch(const RepositoryHandle& repository,
                                                            const BranchRestoreRequest& request, bool dry_run);

}  // namespace vossel::branch
