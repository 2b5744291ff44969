#pragma once
// Running one repository-changing operation of a service: the action guard
// (the service's action lock and every hook's guard) is held around it, and
// the published state is read again afterwards — every slice when HEAD moved,
// else what the caller asks for (by default the branches and the pull state:
// a push moves only those).
// Blocks; call from a worker thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// The commit HEAD names; nothing for an unborn or unreadable HEAD.
std::optional<std::string> read_head_commit(const GitRepoService& service);

// What an operation that left HEAD where it was reads again: the branches
// and the pull state (a push), or every slice (a pull stopped on conflicts
// changed the index, the working copy and the merge or rebase state).
enum class ReloadWhenHeadStays : std::uint8_t { BranchesAndPullState, Everything };

// Reloads after an operation that began at `head_before`. Errors: the reload's.
git::GitExpected<void> reload_after_operation(
    GitRepoService& service, const std::optional<std::string>& head_before,
    ReloadWhenHeadStays when_head_stays = ReloadWhenHeadStays::BranchesAndPullState);

// Errors: StateNotReady while the state loads (nothing runs); the operation's
// own error (the state is still reloaded: a failed step may have moved
// things); else the reload's error.
template <class T>
git::GitExpected<T> run_git_service_operation(
    GitRepoService& service, const std::function<git::GitExpected<T>()>& operation,
    ReloadWhenHeadStays when_head_stays = ReloadWhenHeadStays::BranchesAndPullState) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  ActionGuard guard = acquire_action_guard(service);
  const std::optional<std::string> before = read_head_commit(service);
  git::GitExpected<T> result = operation();
  auto reloaded = reload_after_operation(service, before, when_head_stays);
  guard.release();
  if (!result) return result;
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  return result;
}

}  // namespace tw2::git_service
