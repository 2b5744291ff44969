#pragma once
// Widening a Git repository's sparse checkout so that items dropped into the
// project stay in view: the items the definition leaves out are added as cone
// folders ("sparse-checkout add") when the repository is cone-sparse and all
// of them are folders, otherwise the definition becomes non-cone patterns
// ("sparse-checkout set --no-cone"). Ignored files are kept safe around the
// change. Blocks on git runs; call from a worker thread.

#include <span>
#include <string>

#include "tw2/git/runner.hpp"
#include "tw2/git_service/repo_rows.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

struct DroppedItemsOutcome {
  bool changed = false;                     // a sparse-checkout command ran
  std::vector<std::string> kept_set_aside;  // ignored files the change left set aside
};

// `paths` relative to the repository; `is_dir` one flag per path (Internal
// "paths and is_dir must be the same length" otherwise). StateNotReady while
// the state loads. Publishes the tree, changes and sparse slices after a change.
git::GitExpected<DroppedItemsOutcome> include_dropped_paths_in_repo(GitRepoService& service,
                                                                    std::span<const std::string> paths,
                                                                    std::span<const bool> is_dir);

// The whole drop into a project: each item goes to the deepest registered
// repository that holds it (`paths` absolute, or relative to the project
// root; items outside every repository are skipped), and each repository's
// items are widened as above, in the order of the repositories' ids. The
// first failing repository ends it; repositories already widened stay so.
// Errors: the length mismatch before anything else, then the first failure.
git::GitExpected<void> include_dropped_paths(ProjectRepositories& project, std::span<const std::string> paths,
                                             std::span<const bool> is_dir);

}  // namespace tw2::git_service
