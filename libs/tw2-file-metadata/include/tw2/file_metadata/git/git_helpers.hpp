#pragma once
// Small helpers of the Git side: removing a stale "index.lock" left after a
// git process was ended, deleting a file off the caller's thread, and putting
// a nested repository's path in front of the paths it reports.
//
// The removals run their file-system call on a thread of their own and wait
// for it. Only remove the index lock while no git process writes that index:
// a lock made in between would be removed with it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tw2/git/command.hpp"

namespace tw2::file_metadata::git_helpers {

// An I/O error with its text; "background task failed" when the removal's
// thread could not be run or joined.
struct RemovalError {
  std::error_code code;
  std::string text;
};

// Deletes "index.lock" of the command's repository (the git directory a
// ".git" file names, when it is one). Nothing for an unserialized command or
// when there is no lock file.
std::expected<void, RemovalError> remove_index_lock_file(const git::GitCommand& command);

// Deletes the file at `path`. A folder is never removed (is_a_directory);
// a missing file is an error (no_such_file_or_directory).
std::expected<void, RemovalError> remove_file_async(const std::filesystem::path& path);

// Without a prefix the path as it is; otherwise prefix "/" path (lossy
// UTF-8), the prefix alone for an empty path.
std::string prefix_path_lossy(const std::optional<std::string>& prefix, std::string_view path);
void prefix_all_paths_lossy(const std::optional<std::string>& prefix, std::vector<std::string>& paths);

}  // namespace tw2::file_metadata::git_helpers
