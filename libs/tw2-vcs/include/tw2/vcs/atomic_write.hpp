#pragma once
// Replacing a file's contents so that a crash leaves either the old or the
// new file.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tw2::vcs {

// Replaces `path` with `text`: temporary file in the same folder, fsync,
// rename, fsync of the folder. A symbolic link is followed and its target
// replaced. An existing file keeps its permission bits; a new one gets 0666
// less the umask. On failure the file is as it was and no temporary is left.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace tw2::vcs
