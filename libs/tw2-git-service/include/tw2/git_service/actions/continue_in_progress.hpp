#pragma once
// Carrying an interrupted merge, rebase, cherry-pick or revert to its end
// once nothing is left unmerged: the provider's continuation steps and the
// two service actions that choose and run the right one.
// Blocks on git runs; call from a worker thread.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"
#include "tw2/git_service/actions/after_change.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

namespace continue_steps {
struct Completed { bool operator==(const Completed&) const = default; };
struct MoreConflicts {
  std::vector<std::string> paths;  // unmerged where git stopped again
  bool operator==(const MoreConflicts&) const = default;
};
}  // namespace continue_steps
using ContinueStep = std::variant<continue_steps::Completed, continue_steps::MoreConflicts>;

namespace continue_outcomes {
struct Done { bool operator==(const Done&) const = default; };
struct NewConflicts {
  std::vector<std::string> conflict_paths;
  bool operator==(const NewConflicts&) const = default;
};
struct StillConflicted {
  std::vector<std::string> conflict_paths;
  bool operator==(const StillConflicted&) const = default;
};
}  // namespace continue_outcomes
using ContinueOutcome =
    std::variant<continue_outcomes::Done, continue_outcomes::NewConflicts, continue_outcomes::StillConflicted>;

// `commit --no-edit` with git's prepared merge message, unsigned.
git::GitExpected<void> finalize_merge(const git::GitRunnerHandles& handles, const std::filesystem::path& dir);
// `rebase --continue` without an editor; `cherry-pick --continue --no-edit`;
// `revert --continue --no-edit` (then `revert --quit` when nothing was left
// to commit). All unsigned. Stopping on conflicts is MoreConflicts.
git::GitExpected<ContinueStep> continue_rebase(const git::GitRunnerHandles& handles, const std::filesystem::path& dir);
git::GitExpected<ContinueStep> continue_cherry_pick(const git::GitRunnerHandles& handles,
                                                    const std::filesystem::path& dir);
git::GitExpected<ContinueStep> continue_revert(const git::GitRunnerHandles& handles, const std::filesystem::path& dir);

// The paths of the entries either of whose sides is Conflicted.
std::vector<std::string> unmerged_entry_paths(const std::vector<git::WorkingCopyEntry>& entries);

// Errors: StateNotReady; the failure of the unmerged listing or the status;
// the classified failure of the git step (nothing was continued).
git::GitExpected<AfterChange<ContinueOutcome>> continue_in_progress(GitRepoService& service);

// As continue_in_progress, answering only whether an operation was carried
// to its end (false with unmerged paths left, with nothing in progress, or
// when the step stopped at new conflicts).
git::GitExpected<AfterChange<bool>> finalize_if_resolved(GitRepoService& service);

}  // namespace tw2::git_service
