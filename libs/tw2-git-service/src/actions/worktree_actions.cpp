/*
 * Removes a linked worktree in three ordered steps: find one that may be removed, remove it under
 * the action guard, then reload the branches.
 */
#include "tw2/git_service/actions/worktree_actions.hpp"

#include "tw2/git/worktrees.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {

git::GitExpected<bool> remove_worktree(GitRepoService& service, const std::string& path, bool force) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  // A refusal changes nothing, so it neither waits for nor holds the guard.
  auto worktree = git::find_removable_worktree(service.provider(), service.root(), path);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  ActionGuard guard = acquire_action_guard(service);
  auto still_exists = git::remove_listed_worktree(service.provider(), service.root(), *worktree, force);
  // Released before the reload, so the guard covers the removal and nothing else. A failed removal
  // returns without reloading.
  guard.release();
  if (!still_exists) return still_exists;
  if (auto r = reload_state_after_head_change(service, {SliceKind::Branches}); !r)
    return std::unexpected(std::move(r.error()));
  return still_exists;
}

}  // namespace tw2::git_service
