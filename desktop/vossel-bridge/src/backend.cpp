#include "backend.hpp"

#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <thread>
#include <variant>

#include "run_sync.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/change_view_filter.hpp"
#include "tw2/vossel/clone_materialize.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel_service/sparse_clone.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/vossel/clone_preflight.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel_bridge {

namespace {

// The back end's clone, listing and view-filter change for a sparse clone,
// all under the materialization's own identity and log scope.
class BridgeCloneProvider final : public vossel_service::CloneProvider {
 public:
  BridgeCloneProvider(std::string identity, vossel::LogScope scope)
      : identity_(std::move(identity)), scope_(std::move(scope)) {}

  asio::awaitable<std::expected<void, vcs::VcsError>> clone(std::string source, std::string destination, std::string,
                                                            std::optional<std::filesystem::path> view) override {
    std::optional<std::string> view_text;
    if (view) view_text = view->string();
    co_return vossel::backend_clone(destination, source, std::move(view_text), identity_, scope_);
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> dump(std::string repository,
                                                                                    std::string) override {
    co_return vossel::backend_dump(vossel::BackendReadContext{repository, identity_, scope_});
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> change_view_filter(
      std::string repository, std::string, std::vector<vossel_service::ViewFilterRule> rules) override {
    // As any view change: on the revision the clone stands on, or written
    // in place when the repository has none yet (a sync would find no target).
    auto changed = vossel::change_view_filter_text(vossel::ChangeOpContext{repository, identity_, scope_},
                                                   vossel_service::view_filter_text(rules));
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    co_return std::expected<void, vcs::VcsError>{};
  }

 private:
  std::string identity_;
  vossel::LogScope scope_;
};

}  // namespace

BridgeBackend::BridgeBackend(std::shared_ptr<BridgeProjects> projects, std::filesystem::path data_dir)
    : projects_(std::move(projects)), data_dir_(std::move(data_dir)) {}

std::expected<std::shared_ptr<commands::VosselProjectService>, std::string> BridgeBackend::build_project_service(
    const projects::ProjectRecord& record, const commands::VosselUserIdentity& identity) {
  // A project that cannot be read fails its opening here, before anything of
  // it is registered.
  CommitHookFactory factory;
  {
    std::lock_guard lock(factory_mutex_);
    factory = factory_;
  }
  auto opened = BridgeProjectService::open(record.id, std::filesystem::path(record.path), data_dir_,
                                          {identity.user_name, identity.account_user},
                                          record.server_project_id.has_value(), factory);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<BridgeProjectService> service = std::move(*opened);
  projects_->add(service);
  return std::static_pointer_cast<commands::VosselProjectService>(service);
}

void BridgeBackend::set_commit_hook_factory(CommitHookFactory factory) {
  std::lock_guard lock(factory_mutex_);
  factory_ = std::move(factory);
}

namespace {

// The engine reports a clone's progress on a channel; the command takes
// description texts. A thread of its own carries one to the other while the
// clone runs; what is still queued when the clone ends is dropped.
class ProgressTextRelay {
 public:
  explicit ProgressTextRelay(std::function<void(const std::string&)> sink) {
    if (!sink) return;
    auto channel = vcs::make_progress_channel(io_.get_executor());
    sender_ = std::move(channel.sender);
    asio::co_spawn(io_, relay(std::move(channel.receiver), std::move(sink)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ProgressTextRelay() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ProgressTextRelay(const ProgressTextRelay&) = delete;
  ProgressTextRelay& operator=(const ProgressTextRelay&) = delete;

  const std::optional<vcs::ProgressSender>& sender() const { return sender_; }

 private:
  static asio::awaitable<void> relay(vcs::ProgressReceiver receiver, std::function<void(const std::string&)> sink) {
    while (auto update = co_await receiver.receive()) {
      if (const auto* m = std::get_if<vcs::progress_updates::Message>(&*update)) sink(m->text);
      if (const auto* m = std::get_if<vcs::progress_updates::MessageNoWrap>(&*update)) sink(m->text);
    }
  }

  asio::io_context io_;
  // The relay waits on the channel with nothing else queued: run() must not end there.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<vcs::ProgressSender> sender_;
  std::thread thread_;
};

}  // namespace

std::expected<void, vcs::VcsError> BridgeBackend::materialize_repository(const commands::MaterializeRequest& request) {
  const ProgressTextRelay progress(request.progress);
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
  out.log_scope.cancel = request.cancel;
  out.log_scope.progress = progress.sender();
  if (request.identity)
    out.identity = [who = request.identity] { return who().value_or(std::string()); };
  if (request.sign_in) out.sign_in_refresh = [sign_in = request.sign_in](const std::string&) { return sign_in(); };
  out.existing_repository = vossel::repository_state_folder(request.folder).has_value();
  // A sparse clone starts with almost nothing on disk and narrows its view
  // to the top-level entries it then finds.
  if (request.sparse && out.clone_url)
    out.provider_clone = [identity = out.identity](const std::string& url, const std::filesystem::path& folder, bool,
                                                   bool, const vossel::LogScope& scope) {
      std::string who = identity ? identity() : std::string();
      if (who.empty()) who = std::string(vossel::kProductIdentity);
      BridgeCloneProvider provider(std::move(who), scope);
      return run_to_end(vossel_service::clone_with_view(provider, true, url, folder.string()));
    };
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
