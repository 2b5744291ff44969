#pragma once
// The repository service's submodule actions: the provider's submodule
// operations run inside the service's action frame (refused while the state
// loads, the action guard held around the change, the state read again
// afterwards). A refusal (NothingToDo: an unknown or unsafe path, a
// submodule that is not downloaded, local work that would be lost) changed
// nothing and so reloads nothing. Paths are repository-relative.
// Blocks on git runs; call from a worker thread.

#include <string_view>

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

// Takes the submodule off disk after the lost-work checks and marks it
// inactive. Errors: the refusals and failures of the disconnect; the reload's
// (which wins over an earlier failure).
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

// Sets the working tree to `target` with a hard reset, submodules put away
// and brought along; every slice is read again since HEAD moved.
git::GitExpected<git::CheckoutCommitOutcome> checkout_commit_action(GitRepoService& service, std::string_view target,
                                                                   const git::ProgressRelay& progress);

}  // namespace tw2::git_service
