#pragma once
// The project commands' Vossel back end: a project's service, a repository
// made in a folder (kept, cloned, created locally or on a server), the
// folder's repository id and configured server, and the clone preflight.

#include <memory>
#include <mutex>

#include "bridge_projects.hpp"
#include "tw2/commands/vossel_backend.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"

namespace tw2::vossel_bridge {

class BridgeBackend final : public commands::VosselBackend {
 public:
  // Projects' snapshots are read from `data_dir`; empty: none is read.
  BridgeBackend(std::shared_ptr<BridgeProjects> projects, std::filesystem::path data_dir);

  std::expected<std::shared_ptr<commands::VosselProjectService>, std::string> build_project_service(
      const projects::ProjectRecord& record, const commands::VosselUserIdentity& identity) override;
  std::expected<void, vcs::VcsError> materialize_repository(const commands::MaterializeRequest& request) override;
  std::optional<std::string> repository_identity(const std::filesystem::path& folder) override;
  std::optional<std::string> configured_server(const std::filesystem::path& folder) override;
  std::expected<std::vector<std::string>, vcs::VcsError> clone_preflight(const std::string& remote_url,
                                                                         const std::filesystem::path& folder) override;
  std::vector<std::string> preflight_clone_command(const std::string& url, const std::filesystem::path& folder,
                                                   const EnsureFresh& ensure_fresh) override;

  void set_commit_hook_factory(CommitHookFactory factory);

 private:
  std::shared_ptr<BridgeProjects> projects_;
  const std::filesystem::path data_dir_;
  std::mutex factory_mutex_;
  CommitHookFactory factory_;
};

}  // namespace tw2::vossel_bridge
