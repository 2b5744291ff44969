#pragma once
// What the project commands need of the Vossel side: preparing a project's
// service, making a repository exist in a folder, and reading a folder's
// repository identity. The engine's back end implements it; until one is
// registered in the command context, these steps fail with
// `kNoVosselBackendText` and the rest of the program works without them.
//
// Implementations must be thread-safe: commands call them from task threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/projects/project_database.hpp"
#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/vcs_error.hpp"

#include "tw2/command_helpers/browser_page.hpp"
#include "tw2/commands/prompt_broker.hpp"

namespace tw2::commands {

inline constexpr std::string_view kNoVosselBackendText = "the Vossel back end is not part of this build";

// The user name under which Vossel work is recorded, and the product-account
// user when one is known.
struct VosselUserIdentity {
  std::string user_name;
  std::optional<std::string> account_user;
};

// The service of one open Vossel project.
// One server notification of a project, as the pages are told it.
struct ServerNotice {
  std::string kind;  // "branch_pushed", "branch_created" or "branch_deleted"
  std::string user;  // who pushed (branch_pushed); empty when the server did not say
  std::string branch;  // the branch's id, 32 hex digits
  std::uint64_t revision_number = 0;  // branch_pushed
  bool own = false;  // pushed under the project's own identity
};

class VosselProjectService {
 public:
  virtual ~VosselProjectService() = default;
  // Set by the service once it has loaded a stored snapshot.
  virtual bool snapshot_loaded() const = 0;
  // The serialised state record (first 4 bytes: its version).
  virtual std::expected<std::string, ::tw2::vcs::VcsError> serialize_snapshot() const = 0;
  // The folder's entries as tree-node JSON records with repository-relative
  // paths, their keys in the record's order; the error text "vossel tree not
  // loaded" before the tree is there.
  virtual std::expected<std::vector<nlohmann::ordered_json>, ::tw2::vcs::VcsError> list_folder_entries(
      const std::string& path) const = 0;
  // One page of the file browser over the loaded tree with the working
  // changes (the `BrowserPage` JSON form); the tree is loaded first when it
  // is not there yet.
  virtual std::expected<nlohmann::ordered_json, ::tw2::vcs::VcsError> browse_page(
      const command_helpers::BrowserQuery&) const {
    return std::unexpected(::tw2::vcs::VcsError::internal("vossel tree not loaded"));
  }
  // The current branch's name, when the state holds one.
  virtual std::optional<std::string> current_branch() const = 0;
  virtual void set_environment_identity(const VosselUserIdentity& identity, bool linked) = 0;
  // The engine environment's current user name and product-account user.
  virtual VosselUserIdentity environment_identity() const = 0;
  // Starts the first state refresh (after the project is registered).
  virtual void start_refresh() = 0;
  // Starts following the server until `stop` is called (projects with a remote).
  virtual void start_notifications() = 0;
  virtual void stop_notifications() = 0;
  virtual std::shared_ptr<PromptBroker> prompt_broker() const = 0;
  // Not zero while the service's own operations write the working copy: the
  // project's file watcher ignores every event meanwhile. Null: none kept.
  virtual std::shared_ptr<const std::atomic<std::size_t>> watch_suppression() const { return nullptr; }

  // Called with the state slices that changed ("history", "changes",
  // "branches", "tree", "repo_info", "pull_state", "sparse") and each one's
  // payload. Replaces the previous hook.
  using StateHook = std::function<void(const std::vector<std::pair<std::string, nlohmann::json>>& slices)>;
  virtual void set_state_hook(StateHook hook) = 0;
  // Called with "unknown", "online", "offline" or "authentication" whenever
  // the server connection's state changes. Replaces the previous listener.
  virtual void set_connection_listener(std::function<void(const std::string& state)> listener) = 0;
  // What the server told of others' work on the project: a branch pushed,
  // created or deleted. Called on the service's notification task.
  using NoticeListener = std::function<void(const ServerNotice& notice)>;
  virtual void set_notice_listener(NoticeListener) {}
  // The service asks for a fresh token (`force` as it passes; true when one
  // was minted) or a sign-in (the mode as it passes; true when one took
  // place) through these.
  using TokenHook = std::function<std::expected<bool, std::string>(bool force)>;
  using LoginHook = std::function<std::expected<bool, std::string>(std::uint8_t mode)>;
  virtual void set_sign_in_hooks(TokenHook token, LoginHook login) = 0;
};

// How a folder gets its repository for a new project.
struct MaterializeRequest {
  std::filesystem::path folder;
  std::optional<std::string> remote_url;  // clone this
  std::optional<std::string> server_url;  // or create the repository on this server
  std::optional<std::string> repository_path;  // the path on the server for a new repository
  bool sparse = false;
  bool connect_submodules = true;
  std::function<void(const std::string&)> progress;  // description updates
  ::tw2::vcs::CancellationToken cancel;  // the operation's: a cancel stops the clone
  // Asked before each attempt: the signed-in user the server calls run as;
  // none (or no function): the product's identity.
  std::function<std::optional<std::string>()> identity;
  // Called at most once, when the server refused the calls for want of a
  // sign-in; success: the step runs once more.
  std::function<std::expected<void, std::string>()> sign_in;
};

class VosselBackend {
 public:
  virtual ~VosselBackend() = default;
  // Opens the project's service with `identity` in its environment before
  // any engine call (its first load and the replays it starts); the account
  // user is the commit identity only when the record has a server project id.
  virtual std::expected<std::shared_ptr<VosselProjectService>, std::string> build_project_service(
      const projects::ProjectRecord& record, const VosselUserIdentity& identity) = 0;
  // Keeps a repository already in the folder, clones the remote, or creates
  // a new repository (on the server when one is given).
  virtual std::expected<void, ::tw2::vcs::VcsError> materialize_repository(const MaterializeRequest& request) = 0;
  // The folder's repository identity as lower-case hex, when it has one.
  virtual std::optional<std::string> repository_identity(const std::filesystem::path& folder) = 0;
  // The folder's configured server address ("vossel://localhost" is none).
  virtual std::optional<std::string> configured_server(const std::filesystem::path& folder) = 0;
  // Existing files the clone would replace, project-relative.
  virtual std::expected<std::vector<std::string>, ::tw2::vcs::VcsError> clone_preflight(
      const std::string& remote_url, const std::filesystem::path& folder) = 0;
  // The clone preflight command's answer: never fails. `ensure_fresh` makes
  // sure a sign-in token exists for the URL's server first; its failure and
  // a preflight that cannot run only log and leave the list empty.
  using EnsureFresh = std::function<std::expected<void, std::string>(const std::string& url)>;
  virtual std::vector<std::string> preflight_clone_command(const std::string& url, const std::filesystem::path& folder,
                                                           const EnsureFresh& ensure_fresh) {
    if (ensure_fresh) (void)ensure_fresh(url);
    auto found = clone_preflight(url, folder);
    return found ? *found : std::vector<std::string>{};
  }
};

}  // namespace tw2::commands
