#pragma once
// Changing which files of a Vossel repository the working copy holds:
// exclusion (with an optional clean-up of ignored files), download, download
// all, the exclusion preflight and the sparse-view state. The filter is
// edited as a rule list in memory and handed to the back end, which adopts
// it and brings the working copy in line.
//
// Safety: requested paths are normalised ("\" and trailing "/") before every
// check, so a modified file under an excluded folder always refuses the
// exclusion; the working copy is only unstaged after every check passed; the
// clean-up stays inside the project and never follows a link.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/service_bridge.hpp"

namespace tw2::vossel_service {

inline constexpr std::string_view kStoppedExclusionNote =
    "The exclusion stopped part of the way. The files it already removed show as deleted until you exclude again. "
    "Do not commit them.";

struct SparseState {
  std::string mode;  // "noncone" or "disabled"
  std::vector<std::string> patterns;
  bool operator==(const SparseState&) const = default;
};
SparseState vossel_sparse_state(const std::filesystem::path& root);
// {"mode": ..., "patterns": [...]}
std::string sparse_state_json(const SparseState& state);

// "\" to "/", outer "/" removed.
std::string normalised_request_path(std::string_view path);
// True when `path` equals `folder` or lies below it, ignoring case.
bool lies_in_ignoring_case(std::string_view path, std::string_view folder);

// The changed paths that lie in a requested path (ignoring case, requested
// paths normalised), without files a stopped exclusion already removed.
std::vector<std::string> pending_changes_in_paths(const VosselService& service,
                                                  const std::vector<std::string>& requested,
                                                  const std::vector<std::string>& changed);

// Appends each file below `relative` (entries sorted by name; links are not
// followed, neither as folders nor as files to descend into) whose lowercased
// path is not in `known`, up to `limit`.
void collect_ignored_files(const std::filesystem::path& root, const std::string& relative,
                           const std::set<std::string>& known, std::optional<std::size_t> limit,
                           std::vector<std::string>& out);
void remove_empty_directories(const std::filesystem::path& folder);

struct ExclusionPreflight {
  SparseState state;
  std::vector<std::string> protected_paths;
  std::vector<std::string> pending_changes;
  std::vector<std::string> holding_nothing;
  std::vector<bool> names_file;             // per requested path
  std::vector<std::string> ignored_sample;  // at most 3
};

asio::awaitable<std::expected<void, vcs::VcsError>> service_view_filter_action(VosselServiceBridge& bridge,
                                                                               std::vector<std::string> paths,
                                                                               bool clear_ignored,
                                                                               vossel::LogScope scope);
asio::awaitable<std::expected<void, vcs::VcsError>> service_view_filter_download(VosselServiceBridge& bridge,
                                                                                 std::vector<std::string> paths,
                                                                                 vossel::LogScope scope);
asio::awaitable<std::expected<void, vcs::VcsError>> service_view_filter_download_all(VosselServiceBridge& bridge,
                                                                                     vossel::LogScope scope);
ExclusionPreflight preflight_view_filter_exclusion(const VosselService& service, const std::vector<std::string>& paths);

}  // namespace tw2::vossel_service
