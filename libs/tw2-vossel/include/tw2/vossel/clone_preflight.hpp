#pragma once
// Before a Vossel remote is cloned into a folder that already holds files:
// which of those files the clone would replace. The remote's files come from
// a throw-away bare clone; a dry-run clone into the folder tells whether the
// engine could place the repository anyway. Blocks the calling thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vcs/written_paths.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "vossel/client/globals.hpp"

namespace tw2::vossel {

// Whether a preflight is worth running: a Vossel remote URL and a folder
// that can be listed and holds at least one entry.
bool clone_preflight_needed(std::string_view remote_url, const std::filesystem::path& folder);

// The text of each path, in order: bytes that are not valid UTF-8 become
// U+FFFD and every "\" becomes "/", so the names can be shown and sent.
std::vector<std::string> slash_path_texts(const std::vector<std::string>& paths);

// The records of the two clones ("clone-preflight-tree" into `destination`,
// bare; "clone-preflight-dry-run" into the folder, the dry-run flag set).
::vossel::client::VosselGlobals clone_preflight_globals(const std::filesystem::path& destination, bool dry_run);
VosselRepositoryCloneArgs clone_preflight_arguments(std::string remote_url, bool bare);

// The paths (relative to `folder`, "/" separators) of the folder's files
// that the remote's current branch also has and that stop a dry-run clone;
// empty when nothing stands in the way, when the URL is not a Vossel URL,
// or when the folder is unreadable or empty (then nothing is logged).
// Failures: "No network connection" (offline); `Io` (the temporary folder);
// the bare clone's, branch listing's or dump's (after the bare repository's
// store flush and the removal of the temporary folder). The dry run's
// failure is not returned: it is the signal that the paths matter.
// Runs with identity "tw2", its own cancellation token (nothing outside can
// cancel it) and no progress.
std::expected<std::vector<std::string>, vcs::VcsError> clone_preflight(std::string_view remote_url,
                                                                       const std::filesystem::path& folder);

// The paths ("/" separators) of the remote's current tree, read from a
// throw-away bare clone (log name "clone-tree-paths") made as `identity`,
// with its own cancellation token: its folders (also each parent of a path)
// and its other entries (files, links). The failures are those of
// clone_preflight before its dry run.
using RemoteTreePaths = vcs::WrittenPaths;
std::expected<RemoteTreePaths, vcs::VcsError> remote_tree_paths(std::string_view remote_url, std::string identity);

// Makes sure a fresh sign-in token exists for the server of a URL; the
// failure's text otherwise.
using EnsureFreshSignIn = std::function<std::expected<void, std::string>(const std::string& url)>;

// The command's layer: never fails. A failed sign-in freshness check is a
// warning ("vossel ensure_fresh before clone preflight failed (continuing): "
// and the text) and the preflight goes on; the need is decided again after
// the check; a preflight failure is a warning ("vossel clone preflight could
// not run (continuing): " and the error's text) and the empty list.
std::vector<std::string> preflight_vossel_clone(std::string_view url, const std::filesystem::path& path,
                                                const EnsureFreshSignIn& ensure_fresh);

}  // namespace tw2::vossel
