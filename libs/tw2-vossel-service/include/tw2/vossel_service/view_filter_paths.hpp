#pragma once
// The path rules and disk steps of the view-filter actions: which files lie
// in a requested path, which changes still count, the texts of refused and
// stopped exclusions, the sparse-view state, and the clean-up of ignored
// files. Every disk step stays inside the project root and never follows a
// symbolic link.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::vossel_service {

// Case-insensitive rule: the lowercased file path equals the lowercased
// requested path or continues it after a "/". Trailing "/" of the requested
// path are removed first, so "Art/" matches what "Art" matches.
bool lies_in_requested_path(std::string_view file, std::string_view requested);

// The changed paths (status order and case kept) that lie in a requested
// path, less those a stopped exclusion removed from disk (in `stopped` and no
// longer on disk under `root`).
std::vector<std::string> pending_changes_in_paths(const std::filesystem::path& root,
                                                  std::span<const std::string> requested,
                                                  std::span<const std::string> changed,
                                                  std::span<const std::string> stopped);

// The tree's File nodes that lie in `path` component by component, as
// written, in tree order.
std::vector<std::string> files_under_path(const ArenaTree& tree, std::string_view path);

// The requested paths (request order) under which the tree holds no File
// node that is still in the working copy (neither in `tree_index` nor marked
// excluded by the view filter); none while the tree slot is empty.
std::vector<std::string> paths_holding_no_files(const VosselState& state, std::span<const std::string> paths);

// The File nodes of the changes slot's changed-file tree.
std::vector<std::string> changed_file_paths(const VosselState& state);

// The lowercased paths of the tree's File nodes that are in the working copy
// (the same test).
std::set<std::string> known_file_set(const VosselState& state);

// NothingToDo: "{} holds no files of the repository, so there is nothing to
// exclude." (the last component) for one path, "{} items hold no files ..."
// for several. None for no path.
std::optional<vcs::VcsError> nothing_to_exclude_error(std::span<const std::string> empty_paths);

inline constexpr std::string_view kStoppedExclusionNote =
    "The exclusion stopped part of the way. The files it already removed show as deleted until you exclude again. "
    "Do not commit them.";

// The failure of an exclusion that stopped after removing files: the old user
// text, trimmed, then " " (after ".", "!" or "?") or ". ", then the note. A
// command failure keeps its fields and wraps its old source; anything else
// becomes Internal with the text.
vcs::VcsError with_stopped_exclusion_note(const vcs::VcsError& failure);

struct VosselSparseState {
  std::string mode;  // "noncone" or "disabled"
  std::vector<std::string> patterns;
  bool operator==(const VosselSparseState&) const = default;
};
VosselSparseState vossel_sparse_state(const std::filesystem::path& root);

// Appends, in name order, every file on disk under `requested` (relative to
// `root`) whose lowercased relative path is not in `known`; folders are
// searched without following links; stops at `limit` paths. A requested path
// that is absolute or climbs out with ".." adds nothing.
void collect_ignored_files(const std::filesystem::path& root, std::string_view requested,
                           const std::set<std::string>& known, std::optional<std::size_t> limit,
                           std::vector<std::string>& out);

// Removes the collected files (a file already gone is fine), then the empty
// folders under each requested path. A path that does not stay inside the
// root through real folders is refused. Error: "Could not remove the ignored
// file {}: {}".
std::expected<void, vcs::VcsError> remove_ignored_files(const std::filesystem::path& root,
                                                        std::span<const std::string> files,
                                                        std::span<const std::string> requested);

// Removes the empty folders below `folder` and then `folder` itself when
// empty; links are not followed and every failure is ignored.
void remove_empty_directories(const std::filesystem::path& folder);

}  // namespace tw2::vossel_service
