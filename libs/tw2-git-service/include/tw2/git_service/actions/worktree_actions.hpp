#pragma once
// The repository action that removes a linked worktree. Blocks on git runs;
// call from a worker thread.

#include <string>

#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// Removes the linked worktree at `path` (absolute, or relative to the
// repository) under the action guard, then reloads the branches slice.
// Returns whether the folder is still on disk (git may unregister a worktree
// and fail to delete every file). Errors: StateNotReady (nothing runs);
// NotAWorktree or MainWorktree (nothing changes, nothing reloaded); the
// classified failure when git still lists the worktree; the reload's.
git::GitExpected<bool> remove_worktree(GitRepoService& service, const std::string& path, bool force);

}  // namespace tw2::git_service
