#pragma once
// Taking a submodule off disk and narrowing it, without editing .gitmodules:
// disconnecting (deinit after the lost-work checks, its repository dropped
// from the module store, marked inactive) and clearing its folder (a cone
// sparse checkout of ".tw" only). The repository service wraps both in its
// action frame (state checks before, state reload after).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The declared submodule at `path`. NothingToDo "Only a submodule inside the
// project can be changed." for a path that is not plain and relative, "{} is
// not a submodule of this project." when none is declared there.
GitExpected<SubmoduleStateRow> resolve_submodule(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                                 std::string_view path);

// Moves the submodule's own repository into the module store (making room
// there first when its ".git" is a folder) and answers where its repository
// lives when that is the module store folder; none without ".git" (no git
// run) or when it lies elsewhere.
GitExpected<std::optional<std::filesystem::path>> absorb_submodule_git_dir(const GitRunnerHandles& handles,
                                                                           const std::filesystem::path& repo_dir,
                                                                           const GitmodulesEntry& entry);

// `git rm --sparse -q -f [-n] -- <path>` with literal pathspecs.
GitExpected<void> remove_submodule_from_index(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                              std::string_view path, bool dry_run,
                                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Refuses (NothingToDo with the sentence) when the downloaded folder holds
// changes, local-only commits, a stash, ignored files, nested folders with
// files or a repository of its own; then deinit, module store folder removed
// when it is the submodule's repository, "submodule.<name>.active" false.
// `cancel` is read before the first change only; no git run is cut off.
GitExpected<void> disconnect_submodule(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                       std::string_view path, const vcs::CancellationToken& cancel);
// The same for a submodule `resolve_submodule` already found: the checks of
// check_disconnect_keeps_work, then disconnect_checked_submodule.
GitExpected<void> disconnect_declared_submodule(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                                const GitmodulesEntry& entry, const vcs::CancellationToken& cancel);
// The lost-work checks alone (a folder that is not downloaded passes): the
// refusals as NothingToDo, the checks' own failures (Cancelled among them).
// Nothing changes.
GitExpected<void> check_disconnect_keeps_work(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                              const GitmodulesEntry& entry, const vcs::CancellationToken& cancel);
// The changes alone, after those checks passed: Cancelled when `cancel` is
// set, then absorb, deinit, module store folder removal, "active" false.
GitExpected<void> disconnect_checked_submodule(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                               const GitmodulesEntry& entry, const vcs::CancellationToken& cancel);

// Narrows a downloaded, clean submodule to ".tw", ignored files kept safe.
// NothingToDo: "{} is not downloaded.", "{} is already cleared.", "{}
// contains changed files. Commit them first.".
// `cancel` is read once, after the checks and before the first change.
GitExpected<void> clear_submodule_folder(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                         std::string_view path, const vcs::CancellationToken& cancel);
// The same for a submodule `resolve_submodule` already found.
GitExpected<void> clear_declared_submodule_folder(const GitRunnerHandles& handles,
                                                  const std::filesystem::path& repo_dir, const GitmodulesEntry& entry,
                                                  const vcs::CancellationToken& cancel);

}  // namespace tw2::git

#include "tw2/git/progress.hpp"
#include "tw2/git/submodule_report.hpp"

namespace tw2::git {

struct CheckoutCommitOutcome {
  SubmoduleUpdateReport report;                // the submodule step after the reset
  std::vector<PathFailure> removal_failures;  // put-away folders that could not go
};

// Sets the working tree to `target` with a hard reset: LFS content fetched
// ahead, submodules the target does not declare put away (their repositories
// absorbed into the module store), the submodules synced after the reset, and
// the put-away folders removed unless they hold changes or anything else the
// module store does not keep (ignored files, nested folders with files).
// The cancellation reaches only the LFS fetch: the operation is marked not
// cancelable before the reset, which runs with the submodule step to its end.
// Errors: Cancelled; a target beginning with "-"; the failed reset.
GitExpected<CheckoutCommitOutcome> checkout_commit_with_submodules(const GitRunnerHandles& handles,
                                                                   const std::filesystem::path& repo_dir,
                                                                   std::string_view target,
                                                                   const ProgressRelay& context);

}  // namespace tw2::git
