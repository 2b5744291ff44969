#include "backend.hpp"

#include <openssl/rand.h>

#include "tw2/vossel/clone_materialize.hpp"
#include "tw2/vossel/clone_preflight.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel_bridge {

BridgeBackend::BridgeBackend(std::shared_ptr<BridgeProjects> projects) : projects_(std::move(projects)) {}

std::expected<std::shared_ptr<commands::VosselProjectService>, std::string> BridgeBackend::build_project_service(
    const projects::ProjectRecord& record) {
  auto service = std::make_shared<BridgeProjectService>(record.id, std::filesystem::path(record.path));
  projects_->add(service);
  return std::static_pointer_cast<commands::VosselProjectService>(service);
}

std::expected<void, vcs::VcsError> BridgeBackend::materialize_repository(const commands::MaterializeRequest& request) {
  vossel::MaterializeRequest out;
  out.folder = request.folder;
  out.clone_url = request.remote_url;
  if (request.server_url && !request.remote_url) {
    vossel::ServerTarget target;
    // The engine names the new repository after the address's path.
    target.server_url = *request.server_url;
    while (!target.server_url.empty() && target.server_url.back() == '/') target.server_url.pop_back();
    if (request.repository_path) target.server_url += "/" + *request.repository_path;
    // A new repository's id: random, so that two projects named alike never
    // meet on one server.
    if (RAND_bytes(target.repository_id.data(), static_cast<int>(target.repository_id.size())) != 1)
      return std::unexpected(vcs::VcsError::internal("could not draw a repository id"));
    out.server_target = std::move(target);
    out.vossel = true;
  }
  out.vossel = out.vossel || !out.clone_url;
  out.existing_repository = vossel::repository_state_folder(request.folder).has_value();
  return vossel::materialize_project_folder(out);
}

std::optional<std::string> BridgeBackend::repository_identity(const std::filesystem::path& folder) {
  auto id = vossel::read_repository_id_hex(folder);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> BridgeBackend::configured_server(const std::filesystem::path& folder) {
  auto remote = vossel::configured_remote_url(folder);
  if (!remote) return std::nullopt;
  // The server's address only: the repository part of the remote is the
  // project's, not the server's.
  const auto scheme = remote->find("://");
  if (scheme == std::string::npos) return remote;
  const auto path = remote->find('/', scheme + 3);
  return path == std::string::npos ? *remote : remote->substr(0, path);
}

std::expected<std::vector<std::string>, vcs::VcsError> BridgeBackend::clone_preflight(
    const std::string& remote_url, const std::filesystem::path& folder) {
  return vossel::clone_preflight(remote_url, folder);
}

std::vector<std::string> BridgeBackend::preflight_clone_command(const std::string& url,
                                                                const std::filesystem::path& folder,
                                                                const EnsureFresh& ensure_fresh) {
  vossel::EnsureFreshSignIn fresh = [&ensure_fresh](const std::string& server) -> std::expected<void, std::string> {
    if (!ensure_fresh) return {};
    return ensure_fresh(server);
  };
  return vossel::preflight_vossel_clone(url, folder, fresh);
}

}  // namespace tw2::vossel_bridge
