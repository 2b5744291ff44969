#pragma once
// The repository action that cancels an interrupted merge, rebase,
// cherry-pick or revert (or clears a stale conflicted index) with the abort
// that fits it, then publishes the state again.
// Blocks on git runs; call from a worker thread.

#include <optional>
#include <string>

#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// Nothing interrupted: succeeds without running git or reloading. Errors
// (nothing was aborted): StateNotReady (nothing runs); the status read's;
// AbortBlocked or the classified failure of the abort. Once git's abort has
// succeeded the result is success; a reload that fails then gives the warning
// "The operation went on, but the repository view could not be refreshed: {}".
git::GitExpected<std::optional<std::string>> abort_in_progress(GitRepoService& service);

}  // namespace tw2::git_service
