#pragma once
// Moving a path of the native file system, with the fallbacks a plain rename
// needs: across devices, and onto an existing directory (a merge). Paths are
// full paths; the caller has placed them below the working copy.
//
// A file never loses its target before its replacement is complete: the
// rename over the target is atomic, and the copy of the cross-device case is
// written to a temporary file beside the target, synced and renamed over it
// before the source is removed. A folder merge never replaces anything in
// the target: when an entry exists on both sides and one of them is not a
// folder, nothing is moved and the merge fails naming those entries.
// Log lines: INFO, target "vossel_revision::fs::os".

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/io/io_error.hpp"

namespace vossel::working_copy {

inline constexpr std::string_view kRenameMismatchMessage = "Unable to rename, file/directory mismatch";

// A plain rename; on failure os_rename_path with that failure.
asio::awaitable<io::IoResult<void>> os_try_rename(std::string from, std::string to);

// The fallbacks after a failed rename (`first_error`): a file is copied
// (os_move_file_by_copy); a folder's entries are moved one by one into the
// target (created when missing) and the emptied folder is removed. Fails with
// kRenameMismatchMessage when exactly one side is a folder, with
// `first_error` when both names are one file, and with EINVAL, moving
// nothing, when `to` lies inside the folder `from`. Merging into a folder
// that holds `from` is refused, moving nothing, when `from` holds an entry
// of the name that leads from `to` down to `from`.
asio::awaitable<io::IoResult<void>> os_rename_path(std::string from, std::string to, io::IoError first_error);

// The cross-device move of a file: copy to a temporary file in the target's
// folder, sync it, rename it over `to`, then remove `from`. On failure the
// temporary file is removed and `from` is kept.
asio::awaitable<io::IoResult<void>> os_move_file_by_copy(std::string from, std::string to);

// Entries (relative to `from`, '/'-separated) that exist on both sides of a
// merge of folder `from` into folder `to` where at least one side is not a
// folder; folders on both sides are searched further.
asio::awaitable<io::IoResult<std::vector<std::string>>> find_folder_merge_conflicts(std::string from,
                                                                                   std::string to);

}  // namespace vossel::working_copy
