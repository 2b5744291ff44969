#pragma once
// Keeping ignored files (build output, caches) safe while a cone-mode sparse
// checkout changes: git removes folders that leave the cone when they hold
// nothing but ignored files, so those files wait in the git directory's
// "tw-ignored-set-aside" folder during the change and go back afterwards
// wherever the checkout left room. Also lists and removes the ignored files
// of chosen folders.
//
// Every "before" step starts with an "after" step, so files left set aside by
// an interrupted change are back before anything else moves. File moves run
// on the calling thread.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

inline constexpr std::string_view kSetAsideFolderName = "tw-ignored-set-aside";

// The ignored paths inside `folders` (the whole working tree when empty), as
// git prints them (bytes, not always UTF-8): a wholly ignored folder once,
// with a trailing '/'. A folder without ".git" has none (no git run).
// Errors: the classified git failure.
GitExpected<std::vector<std::string>> list_ignored_files(const GitRunnerHandles& handles,
                                                         const std::filesystem::path& dir,
                                                         std::span<const std::string> folders);

// Which listed ignored paths leave the checkout when its cone becomes
// `cone_folders`: those with a parent folder that is neither inside a cone
// folder nor an ancestor of one, and that lie in no `exempt_folders` folder.
// Comparisons are by whole components; '/' at the folders' ends is ignored.
std::vector<std::string> ignored_paths_to_set_aside(std::span<const std::string> ignored,
                                                    std::span<const std::string> cone_folders,
                                                    std::span<const std::string> exempt_folders);

// The "before" step: restores leftovers, then (cone mode only) moves the
// ignored paths that leave the checkout into the set-aside folder. All or
// nothing: after a failed move everything moved goes back and the error's
// message is "Could not keep the ignored file {}: {}. Nothing was removed.".
GitExpected<void> set_ignored_files_aside(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                          std::span<const std::string> cone_folders,
                                          std::span<const std::string> exempt_folders, bool cone);

// The "after" step: moves set-aside entries back where nothing stands now and
// removes the set-aside folder once empty. Returns the repository-relative
// paths ('/'-separated) that stay set aside because the checkout took them;
// a failed walk is logged ("ignored files could not go back") and what did
// not move stays for the next restore.
std::vector<std::string> restore_set_aside_files(const std::filesystem::path& dir);

// Removes the ignored paths inside `folders` (folders with all they hold).
// The first failure ends it: "Could not remove the ignored file {}: {}".
GitExpected<void> remove_ignored_files(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                       std::span<const std::string> folders);

}  // namespace tw2::git
