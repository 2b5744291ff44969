#pragma once
// Bringing one submodule folder back to a full checkout: a submodule that is
// not downloaded is reactivated and initialised; a downloaded sparse one gets
// its LFS objects ahead (own git-lfs build) and its sparse checkout disabled.
// Then its nested submodules are initialised, and nested sparse ones are
// checked out the same way.

#include <filesystem>

#include "tw2/git/command.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"

namespace tw2::git {

// Errors: NothingToDo "{} is already connected."; the failed git steps of
// the folder itself; Cancelled. Nested failures go into the report.
GitExpected<SubmoduleUpdateReport> checkout_submodule_folder(const GitRunnerHandles& handles,
                                                             const std::filesystem::path& repo_dir,
                                                             const GitmodulesEntry& entry,
                                                             const ProgressRelay& context);

}  // namespace tw2::git
