#pragma once
// Moving a branch's latest revision back (or forward) to one of its own
// revisions. When the working copy is on that branch it is synchronised to
// the revision first and the revision becomes its current anchor; then the
// branch's head (with status and history) moves to it by compare-and-swap
// and the revision is recorded as its last sync. Refused over staged
// changes, with no override. A dry run records nothing (event 76 is still
// sent).
//
// Log lines: target "vossel_revision::branch". Event 76 once the reset is done.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "vossel/sync/sync_services.hpp"

namespace vossel::sync {

using error_set::BranchResetError;

inline constexpr std::uint32_t kBranchResetEvent = 76;

struct BranchResetEvent {
  BranchId branch{};
  std::string name;
  Hash32 revision{};
};

struct VosselBranchResetArgs {
  std::string revision;  // a revision specifier
  std::string branch;    // a branch reference; empty: the current anchor's branch
};

std::string debug_form(const VosselBranchResetArgs& args);

// The reset body (the call frame runs it). Refusals are `Internal` with the
// texts "Unable to reset branch when there is a staged state" and "Given
// revision is not on the same branch"; the steps' failures carry "loading
// current anchor", "deserializing staged state", "checking staged nodes",
// "resolving branch" (sign-in failures unchanged), "loading branch
// metadata", "resolving revision", "deserializing revision state", "syncing
// to given revision", "storing current anchor", "storing new latest
// revision for branch".
asio::awaitable<std::expected<void, BranchResetError>> reset_branch(const repository::Repository& repository,
                                                                    const SyncServices& services,
                                                                    const VosselBranchResetArgs& args);

}  // namespace vossel::sync
