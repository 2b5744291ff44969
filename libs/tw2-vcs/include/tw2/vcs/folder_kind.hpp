#pragma once
// Which version-control kind a project folder is, which relative paths belong to
// a repository's own data folder, and where a file restored from history may go.

#include <expected>
#include <filesystem>
#include <string_view>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vcs/vcs_kind.hpp"

namespace tw2::vcs {

// Kind of `folder` from its state folder: ".vossel" or ".kvt" directory first
// (Vossel), then a ".git" directory or a ".git" file beginning "gitdir:" (Git).
// Entries that cannot be examined count as absent; an empty path, or one
// holding a NUL byte, has none.
// Fails with `Internal`
// "no recognized VCS state directory (.git/ or .vossel/) at <folder>".
std::expected<VcsKind, VcsError> detect_vcs_kind(const std::filesystem::path& folder);

// True when the first component of the relative path `path` is `kind`'s state
// folder (".git"; ".vossel" or ".kvt"), ignoring ASCII case. Absolute paths and
// paths starting with "." or ".." answer false.
bool is_in_vcs_data_folder(const std::filesystem::path& path, VcsKind kind);

// Guards writing a restored file at `target`: the nearest existing ancestor of
// `target` (its parent first), resolved through links, must lie inside the
// resolved `project_root` and outside the kind's data folder. `shown_target` is
// the text the messages show for the target; a target holding a NUL byte is
// outside. Fails with `Internal` only.
std::expected<void, VcsError> check_restore_target(const std::filesystem::path& project_root,
                                                   const std::filesystem::path& target,
                                                   std::string_view shown_target, VcsKind kind);

// Fails with `Internal` "Cannot restore: <path> is inside the repository's own
// data folder" when `relative` lies in the kind's data folder.
std::expected<void, VcsError> reject_vcs_data_folder_path(const std::filesystem::path& relative, VcsKind kind);

// The path of the restored copy beside `path`: model.blend gives
// model_restored.blend, Makefile gives Makefile_restored, .gitignore gives
// .gitignore_restored. A path without a final name ("..", "/") is returned as is.
// A name that would pass 255 bytes has its stem (then its extension) cut at a
// UTF-8 character boundary until it fits.
std::filesystem::path restored_file_name(const std::filesystem::path& path);

// The first of restored_file_name(path), then "<stem>-2<ext>", "<stem>-3<ext>"
// ... of that name, at which nothing exists (a link, dangling or not, counts):
// a kept copy never overwrites an earlier copy or the user's own file. Names
// are cut to fit 255 bytes as above. A path without a final name, or holding a
// NUL byte, gives restored_file_name(path), unchecked.
std::filesystem::path free_restored_file_name(const std::filesystem::path& path);

}  // namespace tw2::vcs
