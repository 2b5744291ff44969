#pragma once
// The repository action that cancels an interrupted merge, rebase,
// cherry-pick or revert (or clears a stale conflicted index) with the abort
// that fits it, then publishes the state again.
// Blocks on git runs; call from a worker thread.

#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// Nothing interrupted: succeeds without running git or reloading. Errors:
// StateNotReady (nothing runs); the status read's; AbortBlocked or the
// classified failure of the abort (no reload); the reload's.
git::GitExpected<void> abort_in_progress(GitRepoService& service);

}  // namespace tw2::git_service
