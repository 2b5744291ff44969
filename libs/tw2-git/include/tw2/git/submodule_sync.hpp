#pragma once
// Planning a submodule sync between two states of a repository: which
// recorded submodule commits changed, fetching commits a submodule lacks, and
// per changed submodule whether it may move (Move, AtTarget) or must stay
// because the user has work there (LocalChanges, LocalCommits).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_rules.hpp"

namespace tw2::git {

struct SubmodulePlanEntry {
  std::string path;
  std::string current;   // the submodule's HEAD
  std::string previous;  // recorded at the old revision
  std::string target;    // recorded at the new revision
  bool gitmodules_changed = false;  // its declared URL differs between the two
  SubmoduleMoveKind kind = SubmoduleMoveKind::AtTarget;
  bool operator==(const SubmodulePlanEntry&) const = default;
};

struct SubmoduleSyncPlan {
  std::vector<SubmodulePlanEntry> entries;  // in change order
  std::vector<GitmodulesEntry> added;       // new, active, not yet on disk
  std::vector<std::string> fetch_failed;    // paths whose fetch failed
  bool gitmodules_changed = false;          // some declared URL differs
  // Submodules whose index entry is unmerged (only without a new revision).
  std::vector<std::string> conflicted_submodules;
};

// Plans from `old_revision` to `new_revision` (absent: .gitmodules of the
// working tree and pointers of the index), fetching non-interactively (with
// progress into `context`) the target commits that initialised, active
// submodules lack. Errors: Cancelled from a fetch; a failed pointer listing;
// without `new_revision`, a working-tree .gitmodules git cannot read.
GitExpected<SubmoduleSyncPlan> plan_submodule_sync(const GitRunnerHandles& handles,
                                                   const std::filesystem::path& repo_dir,
                                                   std::string_view old_revision,
                                                   const std::optional<std::string>& new_revision,
                                                   const ProgressRelay& context);

// Before a pull: every Move entry (URL unchanged) has its target commit. The
// first missing one is a CommandFailed classified SubmoduleCommitMissing,
// "submodule {}: commit {} is missing".
GitExpected<void> check_recorded_commits_present(const GitRunnerHandles& handles,
                                                 const std::filesystem::path& repo_dir,
                                                 const SubmoduleSyncPlan& plan);

}  // namespace tw2::git
