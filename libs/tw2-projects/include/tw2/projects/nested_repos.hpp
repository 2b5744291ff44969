#pragma once
// The registry of the Git repositories nested in an open Git project (its
// downloaded submodules, to any depth), the lookups that turn a repository
// id or a project-relative path into one of them, and the rebuild that keeps
// the registry in step with the disk.
//
// Locking: `refresh_mutex_` (serialises rebuilds) before `mutex_` (the map);
// `mutex_` is held only for a look-up or for swapping entries (the new
// entries' services are made under it), never across a git run, a disk
// query or the `Changed` callback. An entry taken out of the map stays
// usable by its holders and reports itself absent.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tw2/git/submodule_rules.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::projects {

struct ProjectRepo {
  std::string id;          // '/'-separated, relative to the project folder
  std::string entry_text;  // the relative path the submodule listing gave
  std::filesystem::path workdir;  // canonical when it could be resolved
  std::shared_ptr<git_service::GitRepoService> service;
  std::shared_ptr<std::atomic<bool>> tree_job_pending = std::make_shared<std::atomic<bool>>(false);
  // Set when the rebuild took the repository out: it counts as not downloaded.
  std::atomic<bool> absent{false};
};

// "{last part of id} is not downloaded".
vcs::VcsError not_downloaded_error(std::string_view repo_id);

// Normal parts only: no leading "/", no "..", no "." part; "" is valid.
// Error: Internal "Invalid project path: {path}".
std::expected<void, vcs::VcsError> validate_project_relative_path(std::string_view path);

// Among `ids` that are a proper part-by-part prefix of `path`, the one with
// the most parts (the later one on a tie); "" when none.
std::string deepest_repo_holding(const std::vector<std::string>& ids, std::string_view path);
// The id among `ids` holding a project-relative path ("" for the root) and
// the path inside it; a path held by the root comes back as given. Errors:
// "Invalid project path: {}". The registry's lookup and callers that only
// hold the list of registered ids share it.
std::expected<std::pair<std::string, std::string>, vcs::VcsError> find_repo_holding_path(
    const std::vector<std::string>& ids, std::string_view path);

class NestedRepoRegistry {
 public:
  // Makes the service of a newly registered repository; the default shares
  // the root service's handles. `workdir` is the root service's folder joined
  // with the id, links left as they are (`ProjectRepo::workdir` resolves them).
  using OpenService = std::function<std::shared_ptr<git_service::GitRepoService>(
      const std::string& id, const std::filesystem::path& workdir, std::shared_ptr<std::atomic<bool>> tree_job_pending)>;
  // Told once per rebuild about every id taken out, then every id added.
  using Changed = std::function<void(const std::string& id)>;

  std::shared_ptr<ProjectRepo> get(const std::string& id) const;
  std::vector<std::shared_ptr<ProjectRepo>> all() const;  // id order
  std::vector<std::string> ids() const;                   // id order
  // Among registered ids that are a proper part-by-part prefix of `path`,
  // the one with the most parts (the later in id order on a tie); "" when none.
  std::string deepest_registered_repo(std::string_view path) const;

  // A registered repository whose folder holds a ".git" entry and which was
  // not taken out; else NotDownloaded.
  std::expected<std::shared_ptr<ProjectRepo>, vcs::VcsError> resolve_present(const std::filesystem::path& project_root,
                                                                              const std::string& id) const;

  // The repository holding a project-relative path ("" for the root) and the
  // path inside it. Errors: "Invalid project path: {}".
  std::expected<std::pair<std::string, std::string>, vcs::VcsError> find_repo_holding_path(std::string_view path) const;

  // Rebuilds from the downloaded submodules of `root`: repositories whose
  // folder stayed keep their service; the others are taken out (absent) and
  // the new ones added. Requests that arrive while a rebuild runs are served
  // by one further rebuild, whose result is theirs too. Entries whose path is
  // no repository id are skipped with a warning. A failed listing is the
  // error and leaves the registry unchanged (nothing taken out, nothing told).
  std::expected<void, vcs::VcsError> rebuild(const git_service::GitRepoService& root, const OpenService& open_service,
                                             const Changed& changed);

 private:
  mutable std::shared_mutex mutex_;  // guards repos_
  std::map<std::string, std::shared_ptr<ProjectRepo>> repos_;
  std::mutex refresh_mutex_;
  std::atomic<bool> refresh_pending_{false};
  // The failure of the last rebuild, which requests it served answer with.
  std::optional<vcs::VcsError> last_failure_;  // guarded by refresh_mutex_
};

}  // namespace tw2::projects
