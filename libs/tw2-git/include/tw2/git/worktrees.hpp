#pragma once
// Linked worktrees: listing them and removing one. Removal refuses the main
// working tree and folders git does not list, and tolerates a git failure
// after which git no longer lists the worktree (a folder it could not fully
// delete). Blocks; call from a worker thread.
//
// These are the git steps of the repository service's worktree removal,
// which adds the not-ready check, the action guard and the branch reload.

#include <filesystem>
#include <string>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The "worktree <path>" lines of `worktree list --porcelain`, in git's order
// (the main working tree first). Errors: the classified git failure.
GitExpected<std::vector<std::string>> list_worktree_paths(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& work_dir);

// The canonical absolute path; for a path that no longer exists, the
// canonical form of its longest existing ancestor followed by the missing
// components ("." dropped, ".." removing the component before it).
std::filesystem::path normalize_path_for_compare(const std::filesystem::path& path);

// Whether a plain removal was refused because the worktree holds modified or
// untracked files: the one refusal that forcing is meant to overcome (a locked
// worktree, for one, is not).
bool refused_for_uncommitted_work(const vcs::VcsError& error);

// The listed text of the linked worktree that `path` names. Errors:
// NotAWorktree (also for an empty path or one holding a NUL byte) or
// MainWorktree (with `path` as given), the classified failure of the listing.
GitExpected<std::string> find_removable_worktree(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                  const std::string& path);

// `worktree remove [--force] <worktree>` for a path as git lists it (see
// find_removable_worktree). Returns whether the folder still exists
// afterwards; the classified failure when git failed and still lists it.
GitExpected<bool> remove_listed_worktree(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         const std::string& worktree, bool force);

// find_removable_worktree, then remove_listed_worktree: nothing runs after a
// refusal.
GitExpected<bool> remove_worktree(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                  const std::string& path, bool force);

}  // namespace tw2::git
