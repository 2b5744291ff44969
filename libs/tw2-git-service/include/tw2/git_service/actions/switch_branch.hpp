#pragma once
// The branch switch action: moves the working copy to another branch, a
// remote-tracking branch or any revision, keeping a dirty working copy safe
// (changes stashed and brought back), fast-forwarding a local target that is
// only behind its upstream, fetching the LFS content of changed files,
// updating submodules and running the switch hooks.
// Blocks on git runs; call from a worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/submodule_steps.hpp"

namespace tw2::git_service {

struct FastForwardPlan {
  std::string branch;    // local branch name
  std::string upstream;  // full ref name, "refs/remotes/origin/main"
  std::uint32_t behind = 0;
  bool operator==(const FastForwardPlan&) const = default;
};

struct StashConflictReport {
  std::vector<std::string> paths;
  std::optional<std::string> branch;
  bool operator==(const StashConflictReport&) const = default;
};

struct FastForwardReport {
  std::string branch;
  std::uint32_t commits = 0;
  bool operator==(const FastForwardReport&) const = default;
};

struct BranchSwitchOutcome {
  git::SubmoduleUpdateReport submodules;
  std::optional<std::string> restore_warning;  // the stashed changes were not brought back
  std::optional<StashConflictReport> stash_conflicts;
  std::optional<FastForwardReport> fast_forward;
};

// `after` when present and different from `before` (absent counts as different).
std::optional<std::string> new_autostash_oid(const std::optional<std::string>& after,
                                             const std::optional<std::string>& before);

// Errors: MergeInProgress, RebaseInProgress; Internal for an option-like
// target or locked files; the classified CommandFailed of a submodule with
// local changes or a missing submodule commit; Cancelled (up to the LFS
// fetch; its user message names the stash when an autostash was made); the
// failure of stashing, of a before-switch hook or of the checkout (the
// autostash, if made, stays in the stash list).
git::GitExpected<BranchSwitchOutcome> switch_branch_action(GitRepoService& service, const git::ProgressRelay& run,
                                                           std::string_view target, bool bring_changes);

}  // namespace tw2::git_service
