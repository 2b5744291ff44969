#pragma once
// Moving an instance's working copy to another revision of its branch: the
// body of the engine's sync call, of the branch reset and of the branch
// switch. Without an explicit revision the sync chooses between the
// branch's local latest and the server's latest, from the branch's head
// status and the branch point of the two lines; it refuses to run over
// staged changes unless forced or resetting, hands diverged lines to the
// merge, and otherwise realizes and records the target (sync_realize.hpp).
//
// Switches read from the call's execution context: `force`, `dry_run` (the
// sync records nothing), `local_only` / `stay_local` / `remote_only` (where
// a revision specifier's latest is read).
//
// A server that cannot be reached does not fail the sync: its latest stays
// unknown and the target comes from the local latest ("Remote connection
// failed: {}" / "Remote branch query failed: {}"). A refused sign-in
// (NotAuthenticated, NotAuthorized) does fail it, with the same context, so
// an expired sign-in is offered a login instead of hiding behind a sync that
// never brings anything in. Such a
// sync is never reported as having found the branch up to date: event 178
// then says a remote was configured but did not answer
// (`remote_contacted` without `remote_branch_known`), and the "nothing to
// sync" line is only written when both latest revisions were known.
//
// An explicit revision counts as taken from the server (and so becomes the
// branch's local latest) only when its specifier named the branch and the
// revision lies beyond that branch's latest here. A number or hash looked up
// on the working copy's own branch never moves the branch's latest: going
// back to an older revision must leave the newer ones on the branch.
//
// Log lines: target "vossel_revision::revision::sync", information level
// unless noted. Events: 178 once the target is known, 181 once the working
// copy holds the target (after its realization, or after the merge of
// diverged lines), 12 when the working copy moves to another branch.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/sync/sync_realize.hpp"

namespace vossel::sync {

inline constexpr std::uint32_t kSyncTargetEvent = 178;
inline constexpr std::uint32_t kWorkingCopyMovedEvent = 181;

using SyncTargetEvent = storage::SyncTargetEvent;

// Event 181. After a plain realization `state` is the target and both
// flags are false; after a merge it is the merged state with its flags.
struct WorkingCopyMovedEvent {
  BranchId branch{};  // the record branch
  Hash32 state{};
  std::uint64_t number = 0;
  bool merge_in_progress = false;
  bool unresolved_conflicts = false;
};

// Refusals are `InvalidArguments` carrying their message: "Unable to {} on
// a provider that holds whole revisions", "Unable to change the view of a
// sync that resets the working tree" / "... restricted to a dependency set"
// / "... that merges a diverged branch", "Unable to sync when there is a
// staged state". Neither a local nor a remote latest: `NoRemote`. Failures
// of called steps carry the step's context ("Failed to read view filter
// {path}", "Failed to parse view filter {path}", "Failed to deserialize
// current revision anchor", "Failed to load repository metadata", "Failed
// to deserialize staged state", "Failed to check staged nodes", "Failed to
// find revision", "Unable to resolve history between local and remote
// branch", "Failed to deserialize state {hash}", "Synchronizing with local
// changes failed to merge with remote revision"), and the realization's as
// it gives them.
// What was written before a failure stays written.
asio::awaitable<SyncResult<void>> sync_to_revision(SyncRequest request, const repository::Repository& repository,
                                                   const SyncServices& services);

}  // namespace vossel::sync
