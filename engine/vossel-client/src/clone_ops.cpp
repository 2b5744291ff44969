// The clone: a working copy made from a repository on its server, with the
// server reached over the gRPC road the other remote calls use.

#include <atomic>
#include <asio/awaitable.hpp>

#include <mutex>

#include "client_frame.hpp"
#include "request_auth.hpp"
#include "debug_text.hpp"
#include "remote_wiring.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/clone/clone_entry.hpp"
#include "vossel/clone/clone_tree.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/repository/repository_paths.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::repository {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::RecordText;

constexpr std::string_view kCloneSpan = "vossel::repository::clone";
constexpr std::uint32_t kCloneService = 66;

std::string_view clone_vfs_text(VosselVfs vfs) {
  switch (vfs) {
    case VosselVfs::None: return "None";
    case VosselVfs::Default: return "Default";
    case VosselVfs::Swfs: return "Swfs";
    case VosselVfs::Fuse: return "Fuse";
  }
  return "None";
}

std::string_view clone_shared_store_text(VosselUseSharedStore choice) {
  switch (choice) {
    case VosselUseSharedStore::Inherit: return "Inherit";
    case VosselUseSharedStore::Enabled: return "Enabled";
    case VosselUseSharedStore::Disabled: return "Disabled";
  }
  return "Inherit";
}

// The clone's file content comes through storage sessions of the same road;
// the opener is process-wide, installed before the first clone.
void install_clone_session_opener() {
  static std::once_flag once;
  std::call_once(once, [] {
    clone::set_storage_session_opener(
        [](const std::string& remote, const state::RepositoryId& repository)
            -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
          if (!detail::reachable_remote(remote))
            co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
          auto opened = co_await detail::open_remote_storage_session(remote, repository);
          co_return opened;
        },
        // Sessions carry their caller's token: one per identity, supplied
        // credentials and token store.
        [](const std::string& remote) {
          const auto auth_path = base::lookup_execution_context_value(base::kAuthPathSetting);
          return detail::token_source_name(remote, detail::current_call_identity()) + "\n" + auth_path.value_or("");
        });
  });
}

// The clone keeps the storage sessions it opened for its remotes in a
// process-wide cache; they end with the last clone running, instead of
// holding their connections (and the tokens they were opened with) for the
// rest of the process.
std::atomic<int> g_clones_running{0};
struct CloneSessionsInUse {
  CloneSessionsInUse() { g_clones_running.fetch_add(1); }
  ~CloneSessionsInUse() {
    if (g_clones_running.fetch_sub(1) == 1) clone::clear_storage_session_cache();
  }
  CloneSessionsInUse(const CloneSessionsInUse&) = delete;
  CloneSessionsInUse& operator=(const CloneSessionsInUse&) = delete;
};

// The repository service's lookup by name or id on a reachable remote.
asio::awaitable<std::expected<clone::RemoteRepositoryRecord, error_set::TransportError>> lookup_remote_repository(
    const std::string& remote_url, const clone::RemoteRepositorySelector& selector) {
  if (!detail::reachable_remote(remote_url))
    co_return std::unexpected(error_set::TransportError::make(error_set::NotConnected{remote_url}));
  auto finding = detail::service_address(remote_url, detail::RemoteService::Repository);
  auto located = co_await std::move(finding);
  if (!located) co_return std::unexpected(std::move(located).error());
  const std::string address = std::move(*located);
  auto options = detail::service_options(address, {}, "repository");
  detail::take_remote_tokens(options, remote_url);
  auto client = co_await grpc::connect_repository_client(std::move(options));
  if (!client) co_return std::unexpected(std::move(client).error());
  std::optional<::vossel::storage::Id16> id;
  std::optional<std::string> name;
  if (selector.by_id) id = selector.id;
  else name = selector.name;
  auto found = co_await (*client)->repository_get(id, name);
  if (!found) co_return std::unexpected(std::move(found).error());
  // No repository has the all-zero id: a record without its id (or with a
  // short one) would make a working copy of no repository.
  if (found->id == ::vossel::storage::Id16{})
    co_return std::unexpected(
        error_set::TransportError::internal("the server sent an answer this version does not understand"));
  co_return clone::RemoteRepositoryRecord{found->id, found->name, found->default_branch_id, found->default_branch_name};
}

clone::CloneRemote clone_remote_of(const std::string& repository_url) {
  clone::CloneRemote remote;
  remote.get_repository = lookup_remote_repository;
  // A URL the clone cannot parse is refused by the clone itself.
  auto address = vossel::repository::parse_remote_repository_address(repository_url, false);
  if (address && detail::reachable_remote(address->remote_url))
    remote.connection = detail::remote_connection_for_url(address->remote_url);
  return remote;
}

}  // namespace

std::string VosselRepositoryCloneArgs::debug() const {
  return RecordText("VosselRepositoryCloneArgs")
      .text("repository_url", repository_url)
      .text("revision", revision)
      .text("view", view)
      .number("bare", bare)
      .number("direct_file_write", direct_file_write)
      .atom("vfs", clone_vfs_text(vfs))
      .text("layer", layer)
      .text("layer_metadata", layer_metadata)
      .text("prefetch", prefetch)
      .atom("use_shared_store", clone_shared_store_text(use_shared_store))
      .text("shared_store_path", shared_store_path)
      .number("no_tracking", no_tracking)
      .texts("root_files", root_files)
      .texts("dependency_tags", dependency_tags)
      .number("dependency_recursive", dependency_recursive)
      .number("dependency_depth_limit", dependency_depth_limit)
      .done();
}

VosselCall clone(VosselGlobals globals, VosselRepositoryCloneArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kCloneSpan, kCloneService, detail::Road::RepositoryLess, true, args.vfs == VosselVfs::Fuse,
                std::any(args), args.debug()};
  clone::VosselRepositoryCloneArgs engine;
  engine.repository_url = args.repository_url;
  engine.revision = args.revision;
  engine.view = args.view.empty() ? args.view : detail::absolute_call_path(args.view, globals.working_directory).string();
  engine.bare = args.bare != 0;
  engine.direct_file_write = args.direct_file_write != 0;
  engine.vfs = static_cast<vossel::repository::VosselVfsChoice>(args.vfs);
  engine.layer = args.layer;
  engine.layer_metadata = args.layer_metadata;
  engine.prefetch =
      args.prefetch.empty() ? args.prefetch : detail::absolute_call_path(args.prefetch, globals.working_directory).string();
  engine.use_shared_store = static_cast<vossel::repository::VosselSharedStoreChoice>(args.use_shared_store);
  engine.shared_store_path = args.shared_store_path.empty()
                                 ? args.shared_store_path
                                 : detail::absolute_call_path(args.shared_store_path, globals.working_directory).string();
  engine.no_tracking = args.no_tracking != 0;
  engine.root_files = args.root_files;
  engine.dependency_tags = args.dependency_tags;
  engine.dependency_recursive = args.dependency_recursive != 0;
  engine.dependency_depth_limit = args.dependency_depth_limit;
  std::optional<std::string> identity;
  if (!globals.identity.empty()) identity = globals.identity;
  fs::path working_directory = globals.working_directory;
  detail::CallBody body = [engine = std::move(engine), identity = std::move(identity),
                           working_directory = std::move(working_directory)](fs::path absolute) -> asio::awaitable<Outcome> {
    install_clone_session_opener();
    clone::CloneRemote remote = clone_remote_of(engine.repository_url);
    CloneSessionsInUse in_use;
    auto outcome = co_await clone::clone_repository(engine, std::move(absolute), working_directory, std::move(remote),
                                                    identity);
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace vossel::client::repository
