#pragma once
// Whether a repository of a stack has anything to push.

#include <filesystem>

#include "tw2/git/runner.hpp"

namespace tw2::git {

// True when the checked-out branch has a commit that no remote-tracking branch
// contains (`rev-list -n 1 HEAD --not --remotes`). False for a folder without
// a readable ".git", a detached HEAD, a repository without remotes, or a
// branch without a commit yet.
// Errors: the classified git failure, Cancelled.
GitExpected<bool> has_unpushed_commits(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       const vcs::CancellationToken& cancel);

}  // namespace tw2::git
