#pragma once
// What the shared code needs of a project's repository state service (the Git
// or the Vossel one), and of the registry of opened projects. The services
// implement these; this library only calls them.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tw2/vcs/changes_state.hpp"
#include "tw2/vcs/project_id.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vcs/vcs_kind.hpp"

namespace tw2::vcs {

// A project's repository state service. Its state sits behind an asynchronous
// read-write lock owned by the implementation. Every operation may be called
// from any task concurrently.
class RepoStateService {
 public:
  virtual ~RepoStateService() = default;

  // True once the service has loaded its state; never goes back to false.
  virtual bool is_loaded() const = 0;

  // The changes slice, loading the state first when none is loaded.
  virtual asio::awaitable<std::expected<ChangesState, VcsError>> get_or_load_changes_state() = 0;

  // A copy of the changes slice, or nothing when the state holds none. Takes the
  // state's read lock only while copying.
  virtual asio::awaitable<std::optional<ChangesState>> read_changes_state() = 0;

  // Reloads the state.
  virtual asio::awaitable<std::expected<void, VcsError>> refresh_repo_state() = 0;

  // The loaded state encoded for its snapshot file (read under the read
  // lock): the service's own binary payload, written as it is.
  virtual asio::awaitable<std::expected<std::string, VcsError>> snapshot_state() = 0;
};

// An opened project as the open-project registry holds it.
class OpenProjectView {
 public:
  virtual ~OpenProjectView() = default;
  virtual VcsKind kind() const = 0;
  virtual std::string root() const = 0;  // the project's root folder
  virtual RepoStateService& state_service() = 0;
};

// The open-project registry's contents; callers hold the registry's read lock
// while they use it.
using OpenProjectMap = std::map<ProjectId, std::shared_ptr<OpenProjectView>>;

}  // namespace tw2::vcs
