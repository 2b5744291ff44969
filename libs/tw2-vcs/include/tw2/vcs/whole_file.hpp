#pragma once
// Reading a whole file, and replacing a file's contents so that a crash
// leaves either the old or the new file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tw2::vcs {

// The whole regular file, none when it does not exist, or the error that kept
// it from being read (a caller that would rewrite it must not then).
std::expected<std::optional<std::string>, std::error_code> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `text`: temporary file in the same folder, fsync,
// rename, fsync of the folder. A symbolic link is followed and its target
// replaced. An existing file keeps its permission bits; a new one gets 0666
// less the umask. On failure the file is as it was and no temporary is left.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// Flushes the file at `path` to stable storage, for a temporary file that
// another writer (a child process) filled and that is about to be renamed
// over a user's file.
std::expected<void, std::error_code> sync_file(const std::filesystem::path& path);

}  // namespace tw2::vcs
