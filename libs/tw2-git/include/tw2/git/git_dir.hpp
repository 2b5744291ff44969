#pragma once
// Finding a repository's git directory and common git directory from the
// file system alone, without running git.

#include <filesystem>

namespace tw2::git {

// The git directory of the working tree `work_dir`, as git finds it: the
// ".git" folder, or the target of a ".git" file whose first line is
// "gitdir: <path>" (a relative path is joined to `work_dir`, not normalised).
// Every failure to read the entry yields `work_dir`/.git. Never fails.
std::filesystem::path resolve_git_dir(const std::filesystem::path& work_dir);

// The common git directory of `git_dir`: the trimmed content of its
// "commondir" file (absolute, or joined to `git_dir`), else `git_dir` itself.
std::filesystem::path resolve_common_git_dir(const std::filesystem::path& git_dir);

}  // namespace tw2::git
