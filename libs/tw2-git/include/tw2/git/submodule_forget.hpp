#pragma once
// Cleaning up after a change of HEAD removed submodules: git leaves their
// folders, configuration sections and repositories behind. Each removed
// submodule's folder and section go, unless that would lose something
// (changes, local-only commits, a stash, ignored files, a repository of its
// own, files in nested submodule folders): then the folder stays and the
// report says why.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"

namespace tw2::git {

// Fills `failed` and `kept_removed`; never fails. Nothing is examined while a
// merge, rebase, cherry-pick or revert is in progress.
SubmoduleUpdateReport forget_removed_submodules(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                                std::string_view previous);

// Why `folder` must stay (ignored files; nested folders holding files or
// repositories of their own); none when it may go. Below depth 7 it stays
// as holding ignored files.
GitExpected<std::optional<KeptReason>> find_kept_folder_reason(const GitRunnerHandles& handles,
                                                               const std::filesystem::path& folder,
                                                               std::uint32_t depth = 0);

// True when `folder` has an entry, or cannot be read for another reason than
// not existing.
bool folder_has_entries(const std::filesystem::path& folder);

// A merge, rebase, cherry-pick or revert is in progress in `repo_dir`.
bool operation_in_progress(const std::filesystem::path& repo_dir);

// Paths of the gitlink records of `ls-tree -z` output; every path of
// `ls-files -z` output.
std::vector<std::string> collect_tree_gitlinks(std::string_view ls_tree_output);
std::vector<std::string> collect_index_paths(std::string_view ls_files_output);

// `rev-parse --absolute-git-dir`, trimmed, as bytes. Errors: the classified failure;
// "rev-parse --absolute-git-dir printed nothing".
GitExpected<std::string> absolute_git_dir(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// The canonical git directory of the checkout at `folder` when it is the
// repository's module directory of `name`, compared byte for byte (names
// that differ only in bytes that are not UTF-8 read the same as text); none
// when it lies elsewhere or cannot be resolved. Errors: absolute_git_dir's.
GitExpected<std::optional<std::filesystem::path>> module_store_git_dir(const GitRunnerHandles& handles,
                                                                       const std::filesystem::path& repo_dir,
                                                                       const std::filesystem::path& folder,
                                                                       std::string_view name);

// Removes the submodule's folder, its git directory when that is the
// repository's module directory of `name`, and its "submodule.<name>"
// section. A missing folder or section is no error.
GitExpected<void> remove_submodule_checkout(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                            std::string_view name, std::string_view path,
                                            const std::filesystem::path& git_dir);

// Each flag inverted.
std::vector<bool> negate_flags(const std::vector<bool>& flags);

}  // namespace tw2::git
