#pragma once
// Finding a repository's git directory and common git directory from the
// file system alone, without running git.

#include <filesystem>
#include <optional>

namespace tw2::git {

// The git directory of the working tree `work_dir`, as git finds it: the
// ".git" folder, or the target of a ".git" file whose first line is
// "gitdir: <path>" (a relative path is joined to `work_dir`, not normalised).
// Every failure to read the entry, and a target holding a NUL (which no file
// access could use), yields `work_dir`/.git. Never fails.
std::filesystem::path resolve_git_dir(const std::filesystem::path& work_dir);

// The common git directory of `git_dir`: the trimmed content of its
// "commondir" file (absolute, or joined to `git_dir`), else `git_dir` itself
// (also when that content is empty or holds a NUL).
std::filesystem::path resolve_common_git_dir(const std::filesystem::path& git_dir);

// The git directory of `work_dir` when the file system alone tells it as
// git would: none of GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR is set, and
// `work_dir` itself holds a ".git" folder, or a ".git" file naming an
// existing folder. Nothing otherwise (a folder inside a working tree, a
// bare repository, a damaged entry): git is to be asked.
std::optional<std::filesystem::path> git_dir_from_files(const std::filesystem::path& work_dir);

}  // namespace tw2::git
