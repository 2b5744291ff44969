#pragma once
// Carrying a plan out: downloading ahead the LFS objects the moves will need,
// moving one submodule (and, inside it, its own submodules) to its recorded
// commit, and the whole pass that brings a repository's submodules to the
// commits its working tree records: plan, prefetch, moves, initialisation of
// new submodules and forgetting removed ones. Submodules with local changes or
// local-only commits are never moved; they are listed as skipped.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <span>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/git/submodule_sync.hpp"

namespace tw2::git {

// LFS objects at the target commits of the Move entries whose URL did not
// change (cone-sparse submodules: only their folders and root-level files),
// then the same for the submodules nested inside each. Single failures are
// logged ("submodule LFS prefetch failed") and skipped. Errors: Cancelled.
GitExpected<void> prefetch_submodule_lfs(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                         std::span<const SubmodulePlanEntry> entries, const ProgressRelay& context);

// The include list of a cone-sparse submodule: its folders ('/' trimmed),
// then the files of `files` outside them that the cone still holds (root
// files, and files of folders that are parents of a cone folder).
std::vector<std::string> cone_lfs_include_list(std::span<const std::string> patterns,
                                               std::span<const std::string> files);

// Moves the submodule at `path` to the commit `repo_dir` records, then syncs
// the submodules inside it from its former HEAD, forgetting the ones removed
// there as `forget_removed` says. Errors: Cancelled only.
GitExpected<SubmoduleUpdateReport> move_submodule_to_recorded(const GitRunnerHandles& handles,
                                                              const std::filesystem::path& repo_dir,
                                                              std::string_view path, const ProgressRelay& context,
                                                              bool forget_removed = true);

// A submodule the new history added: initialised as a sparse checkout, then
// checked out fully when `sparse_folders` (the superproject's, when sparse)
// hold it and its LFS content stays below the limit (else listed in
// kept_sparse). Outcomes go into `report`; an initialisation that reports a
// failure for this submodule leaves it unmeasured, and a size that cannot be
// measured leaves it sparse (logged). Errors: the failed initialisation or
// download, and Cancelled (also from measuring).
GitExpected<void> bring_in_added_submodule(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                           const GitmodulesEntry& entry,
                                           const std::optional<std::vector<std::string>>& sparse_folders,
                                           const ProgressRelay& context, SubmoduleUpdateReport& report);

// The whole pass from `old_revision` to the working tree's records (with
// `submodule sync --recursive` first when a declared URL changed). A failed
// `submodule sync` or nested pass goes into the report and the pass goes on.
// Errors: Cancelled; a failed plan, update of a submodule, or initialisation
// or download of an added one.
// `forget_removed` false leaves removed submodules' folders and repositories
// to the caller (checking out an older commit keeps them restorable).
GitExpected<SubmoduleUpdateReport> sync_submodules(const GitRunnerHandles& handles,
                                                   const std::filesystem::path& repo_dir,
                                                   std::string_view old_revision, const ProgressRelay& context,
                                                   bool forget_removed = true);

}  // namespace tw2::git

namespace tw2::git {

// The user's "update this submodule": refuses (NothingToDo with the text)
// when it is not downloaded ("{} is not downloaded. Connect it in the project
// settings first."), nothing is recorded for it, it has local changes
// (SubmoduleHasLocalChanges), the recorded commit stays missing after a fetch
// (SubmoduleCommitMissing), or its HEAD has commits the recorded one lacks
// ("{} has commits that are not part of the recorded version. Merge in {}
// first."); never moves a submodule backwards. Empty report when already there.
GitExpected<SubmoduleUpdateReport> update_one_submodule(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& repo_dir, std::string_view path,
                                                        const ProgressRelay& context);

// The checks of update_one_submodule, with the fetch of a missing recorded
// commit, stopping short of the move: the submodule's repository-relative
// path ('/' separators) to hand to move_submodule_to_recorded, or nothing when
// it already sits at the recorded commit. Errors: its refusals and failures.
GitExpected<std::optional<std::string>> prepare_submodule_update(const GitRunnerHandles& handles,
                                                                 const std::filesystem::path& repo_dir,
                                                                 std::string_view path, const ProgressRelay& context);

}  // namespace tw2::git
