#pragma once
// Files a repository carries (its ignore files, `.tw/project.ini`) may be
// symbolic links, and whoever commits chooses where they point. The program
// follows such a link for a write only while the write stays in the project.

#include <filesystem>
#include <optional>

namespace tw2::settings {

// `path` (made absolute against the current folder) as the kernel walks it for
// a write: every symbolic link on it followed, dangling ones too (at most 40
// in all), "." and ".." taken after the links before them; parts that do not
// exist are taken as written. Absent on a loop, a link that cannot be read, or
// a relative `path` while the current folder is gone.
std::optional<std::filesystem::path> followed_for_write(const std::filesystem::path& path);

// Whether a write to `path` would land outside `root` once every symbolic link
// on both (dangling ones too, at most 40 in all) is followed; parts that do
// not exist are taken as written. A loop or an unreadable link counts as
// outside. Never fails.
bool write_leads_outside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tw2::settings
