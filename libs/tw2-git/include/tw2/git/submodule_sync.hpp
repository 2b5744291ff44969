#pragma once
// The planning step of a submodule sync: which recorded submodule commits
// changed between two states of the superproject, the fetches of commits a
// submodule lacks, and the move decision for each changed submodule.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_rules.hpp"

namespace tw2::git {

struct SubmodulePlanEntry {
  std::string path;
  std::string current;   // the submodule's HEAD
  std::string previous;  // recorded at the base
  std::string target;    // recorded at the target
  bool gitmodules_changed = false;  // its declared URL differs between the states
  SubmoduleMoveKind kind = SubmoduleMoveKind::AtTarget;
  bool operator==(const SubmodulePlanEntry&) const = default;
};

struct SubmoduleSyncPlan {
  std::vector<SubmodulePlanEntry> entries;        // in change order
  std::vector<GitmodulesEntry> added;             // new, active, not yet on disk
  std::vector<std::string> fetch_failed;          // paths whose full fetch failed
  bool gitmodules_changed = false;                // some declared URL differs
  // Submodules whose index entry is unmerged (only without a target revision).
  std::vector<std::string> conflicted_submodules;
};

// Plans the sync from `base` to `target` (absent: the index and working tree),
// fetching, non-interactively and with progress into `context`, every new
// commit a submodule lacks. Cancelled when a fetch was cancelled; a failed
// ls-tree or ls-files ends the planning with its classified error.
GitExpected<SubmoduleSyncPlan> fetch_for_submodule_sync(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir, std::string_view base,
                                                        const std::optional<std::string>& target,
                                                        const ProgressRelay& context);

}  // namespace tw2::git
