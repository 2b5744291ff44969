#pragma once
// Small decisions the operation bodies share: whether locks stay after a
// push, the user's pull strategy, narrowing a selection to one nested
// repository and back, and the record of each repository's last fetch.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw2/projects/commit_selection.hpp"
#include "tw2/projects/project_database.hpp"
#include "tw2/settings/project_settings.hpp"

namespace tw2::operations {

// The explicit flag when given; else the project's keep-locks setting (the
// per-clone file, then the shared one); false when the project or its folder
// cannot be found.
bool resolve_keep_locks(projects::ProjectDatabase* db, const std::string& project_id, std::optional<bool> explicit_flag);

// `pull_merge_operation` of "user.ini" in `folder`; rebase_if_possible when unset.
settings::PullMergeOperation read_user_ini_setting(const std::filesystem::path& folder);

// Project-relative paths with '/' separators.
using projects::CommitSelection;
using projects::SelectionAll;
using projects::SelectionPaths;

// `path` inside the repository `repo_id` (none or "": the root), with empty
// and "." parts after the first left out; "{path} is not inside {last part
// of repo_id}" when it is not strictly below it, starts with "." or holds "..".
std::expected<std::string, std::string> repo_relative_path(const std::optional<std::string>& repo_id,
                                                           const std::string& path);
// `selection` narrowed to `repo_id`. For the root repository the listed paths
// stay as given, but one led by "/" or holding a "." or ".." part is refused
// with "Invalid project path: {path}".
std::expected<CommitSelection, std::string> scope_selection_to_repo(const CommitSelection& selection,
                                                                    const std::string& repo_id);

struct RepoPathRecord {
  std::string path;
  std::string text;
  bool flag = false;
  bool operator==(const RepoPathRecord&) const = default;
};
// Each path as the project names it, "{repo_id}/{path}"; a path that is not
// UTF-8 is written with U+FFFD so the reply carrying it stays writable.
std::vector<RepoPathRecord> prefix_repo_paths(std::vector<RepoPathRecord> records, const std::string& repo_id);

struct FetchStatus {
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> last_fetch;
  std::uint32_t count = 0;
  bool flag = false;
};
struct FetchStatusStore {
  std::mutex mutex;  // guards `projects`
  std::map<std::string, std::map<std::string, FetchStatus>> projects;  // project id -> repository id
};
bool fetch_error_recorded(FetchStatusStore& store, const std::string& project_id, const std::string& repo_id);
void record_fetch_success(FetchStatusStore& store, const std::string& project_id, const std::string& repo_id,
                          std::chrono::steady_clock::time_point at);

}  // namespace tw2::operations
