#pragma once
// The repository service's submodule actions: the provider's submodule
// operations run inside the service's action frame (refused while the state
// loads, the action guard held around the change, the state read again
// afterwards). A refusal (NothingToDo: an unknown or unsafe path, a
// submodule that is not downloaded, local work that would be lost) changed
// nothing and so reloads nothing. Paths are repository-relative.
// Blocks on git runs; call from a worker thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// The declared submodule at `path`. Errors: StateNotReady while the state
// loads; NothingToDo "Only a submodule inside the project can be changed." or
// "{} is not a submodule of this project."; a failed listing.
git::GitExpected<git::SubmoduleStateRow> resolve_project_submodule(GitRepoService& service, std::string_view path);

// Reads the changes and tree slices again and publishes what changed.
git::GitExpected<void> finish_submodule_action(GitRepoService& service);

// The same with the sparse slice as well when `include_sparse`.
git::GitExpected<void> refresh_after_submodule_change(GitRepoService& service, bool include_sparse);

// Nothing when the submodule's folder may lose its working copy (no ".git"
// there, or nothing of its own would be lost); else NothingToDo with the
// sentence naming the unpushed commits, stash or local changes; Cancelled
// once `cancel` is.
git::GitExpected<void> check_submodule_removal_blockers(GitRepoService& service, std::string_view path,
                                                        const vcs::CancellationToken& cancel);

// True when `url` has a scheme ("letters, digits, '+', '-', '.'" before
// "://") and its authority carries a password (a ':' before its last '@').
bool submodule_url_has_password(std::string_view url);

// Adds `url` as a submodule at `path` after the checks below, in order, each
// a NothingToDo refusal before any git run: "Enter the repository URL.",
// "Enter the URL without a password. Tarnwick asks for your sign-in when it
// needs it.", "Choose a folder inside the project." (also for a path through
// a ".git" folder), "{} already exists and is not empty.", "{} is inside
// the submodule {}. Choose a folder outside it."; then the URL is asked for
// its HEAD (the classified git failure), the sparse view widened to the
// folder when it leaves it out, the add run (`download`: all LFS content)
// and the changes, tree and sparse slices read again (that reload's failure
// wins). StateNotReady while the state loads.
git::GitExpected<void> add_submodule_action(GitRepoService& service, std::string_view url, std::string_view path,
                                            bool download, const git::ProgressRelay& progress);

// Takes the submodule out of the repository: its git directory absorbed,
// deinit, the index entry and ".gitmodules" section removed, its stored
// repository deleted. Refusals: "Only submodules of the project itself can
// be removed."; the removal blockers; "{}'s folder holds files that are not
// part of the submodule. Move them somewhere else first." for a folder
// without ".git" holding files. Cancelled when the relay is cancelled at the
// start. Changes and tree are read again after every attempt that got past
// the checks (that reload's failure wins).
git::GitExpected<void> remove_submodule_action(GitRepoService& service, std::string_view path,
                                               const git::ProgressRelay& progress);

// Registers and checks out a declared, not downloaded submodule: sparse when
// `sparse` is true, in full when false, and when absent sparse unless the
// repository's own sparse view holds its path (no sparse view: in full).
// Refusal: "{} is already connected." (no git run). Changes and tree are
// read again afterwards (that reload's failure wins).
git::GitExpected<git::SubmoduleUpdateReport> connect_submodule_action(GitRepoService& service, std::string_view path,
                                                                     std::optional<bool> sparse,
                                                                     const git::ProgressRelay& progress);

// Whether connecting `path` without a choice connects it sparse: there are
// patterns and none is `path` or a folder above it (trailing '/' ignored,
// empty patterns match nothing).
bool connect_sparse_by_patterns(std::string_view path, const std::vector<std::string>& patterns);

// Takes the submodule off disk after the lost-work checks and marks it
// inactive. Errors: the refusals and failures of the disconnect; the reload's
// (which wins over an earlier failure). A refused or failed check ends it
// before anything changed, so nothing is read again.
git::GitExpected<void> disconnect_submodule_action(GitRepoService& service, std::string_view path,
                                                   const vcs::CancellationToken& cancel);

// Narrows a downloaded, clean submodule to ".tw".
git::GitExpected<void> clear_submodule_folder_action(GitRepoService& service, std::string_view path,
                                                     const vcs::CancellationToken& cancel);

// Brings a disconnected, cleared or sparse submodule folder back in full.
git::GitExpected<git::SubmoduleUpdateReport> checkout_submodule_folder_action(GitRepoService& service,
                                                                             std::string_view path,
                                                                             const git::ProgressRelay& progress);

// Moves one submodule to the commit the repository records (never
// backwards, never over local changes).
git::GitExpected<git::SubmoduleUpdateReport> update_submodule_action(GitRepoService& service, std::string_view path,
                                                                    const git::ProgressRelay& progress);

// The submodules brought to the commits HEAD records after an action moved
// it from `base`. Never fails: a failed pass becomes one failed entry with an
// empty path; each failed entry is logged as a warning. No base: empty.
git::SubmoduleUpdateReport update_submodules_after_head_move(GitRepoService& service,
                                                             const std::optional<std::string>& base,
                                                             const git::ProgressRelay& progress);
// The same, then (with `forget_from`, the HEAD before the move) the
// submodules the new HEAD no longer records are put away; their lists are
// appended.
git::SubmoduleUpdateReport update_and_forget_submodules(GitRepoService& service, const std::optional<std::string>& base,
                                                        const std::optional<std::string>& forget_from,
                                                        const git::ProgressRelay& progress);

// Sets the working tree to `target` with a hard reset, submodules put away
// and brought along; every slice is read again afterwards, also when HEAD
// already named `target` (the reset still rewrote the working tree).
git::GitExpected<git::CheckoutCommitOutcome> checkout_commit_action(GitRepoService& service, std::string_view target,
                                                                   const git::ProgressRelay& progress);

}  // namespace tw2::git_service
