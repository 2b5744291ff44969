#pragma once
// Reading and atomically replacing a project's ignore file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tw2::ignore::detail {

// The whole file, none when it does not exist, or the error that kept it from
// being read (then the file must not be rewritten).
std::expected<std::optional<std::string>, std::error_code> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `text` so that a crash leaves either the old or the new
// file: temporary file in the same folder, fsync, rename, fsync of the folder.
// A symbolic link is followed and its target replaced. An existing file keeps
// its permission bits; a new one gets 0666 less the umask.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace tw2::ignore::detail
