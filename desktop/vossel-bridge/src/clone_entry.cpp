/*
 * Runs the engine's repository clone as a client call, with gRPC clients as its remote side.
 * Installation hands out two process-wide entries: one opens storage sessions, the other turns the
 * client's arguments into an engine call. That call gives the clone a repository look-up, which
 * also picks the default branch, and a connection whose revision service translates between the
 * clone's request types and the gRPC client's. A remote step that fails ends its coroutine with
 * that step's error.
 */
#include "clone_entry.hpp"

#include <map>
#include <mutex>

#include "client_frame.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "vossel/clone/clone_entry.hpp"
#include "vossel/clone/clone_tree.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/repository/repository_paths.hpp"
#include "vossel/transport_session/transport_session.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_bridge {

namespace {

namespace sc = ::vossel::service_client;
namespace vg = ::vossel::grpc;
using sc::TransportResult;

bool grpc_address(const std::string& url) { return url.starts_with("grpc://") || url.starts_with("grpcs://"); }

// The branch queries the clone asks of the revision service.
class CloneRevisionService final : public sc::RevisionServiceClient {
 public:
  explicit CloneRevisionService(std::shared_ptr<vg::RevisionServiceClient> inner) : inner_(std::move(inner)) {}

  asio::awaitable<TransportResult<sc::RemoteBranchRecord>> branch_get(sc::BranchGetRequest request) override {
    // Just one of the two is filled before the client is asked: the id for kSelectById, the name
    // for any other selector.
    std::optional<::vossel::storage::Id16> id;
    std::optional<std::string> name;
    if (request.selector == sc::kSelectById) id = request.branch;
    else name = request.name;
    auto got = co_await inner_->branch_get(id, name);
    if (!got) co_return std::unexpected(std::move(got).error());
    co_return sc::RemoteBranchRecord{got->id, got->latest, got->metadata, got->deleted};
  }

  asio::awaitable<TransportResult<sc::RevisionListResponse>> revision_list(sc::RevisionListRequest request) override {
    // The request's own start holds unless the selector asks for a number. Then branch and number
    // replace it, and whatever start the request carried is ignored.
    vg::RevisionListStart start = request.start;
    if (request.selector == sc::kSelectByNumber) start = vg::RevisionListFromBranch{request.branch, request.number};
    auto page = co_await inner_->revision_list(start);
    if (!page) co_return std::unexpected(std::move(page).error());
    sc::RevisionListResponse out;
    for (const auto& item : page->items)
      out.items.push_back({std::vector<std::uint8_t>(item.state.begin(), item.state.end()), item.metadata, item.number,
                           item.signature});
    // Both signatures go out as the server gave them, beside the items of the same page.
    out.signature_forward = page->signature_forward;
    out.signature_backward = page->signature_backward;
    co_return out;
  }

 private:
  std::shared_ptr<vg::RevisionServiceClient> inner_;
};

class CloneConnection final : public sc::RemoteConnection {
 public:
  explicit CloneConnection(std::string url) : url_(std::move(url)) {}

  asio::awaitable<TransportResult<std::shared_ptr<sc::RevisionServiceClient>>> connect_revision_service(
      const sc::RepositoryId& repository) override {
    // `url_` is not moved from, so one connection object can connect more than once.
    vg::ServiceClientOptions options{url_, repository, "server", "revision", false, {}};
    auto connected = co_await vg::connect_revision_client(std::move(options));
    if (!connected) co_return std::unexpected(std::move(connected).error());
    co_return std::static_pointer_cast<sc::RevisionServiceClient>(
        std::make_shared<CloneRevisionService>(std::move(*connected)));
  }

 private:
  std::string url_;
};

// The repository's record with its default branch: "main" when the server
// has one, else its first live branch.
asio::awaitable<std::expected<::vossel::clone::RemoteRepositoryRecord, ::vossel::error_set::TransportError>>
lookup_remote_repository(const std::string& url, const ::vossel::clone::RemoteRepositorySelector& selector) {
  using Error = ::vossel::error_set::TransportError;
  // Other schemes are refused before any connection is tried, and the error carries the address.
  if (!grpc_address(url)) co_return std::unexpected(Error::make(::vossel::error_set::NotConnected{url}));
  // The repository field stays empty, since its id is what this client is asked for; the revision
  // client below is given `found->id`.
  auto client = co_await vg::connect_repository_client(vg::ServiceClientOptions{url, {}, "server", "repository", false, {}});
  if (!client) co_return std::unexpected(std::move(client).error());
  std::optional<::vossel::storage::Id16> id;
  std::optional<std::string> name;
  if (selector.by_id) id = selector.id;
  else name = selector.name;
  auto found = co_await (*client)->repository_get(id, name);
  if (!found) co_return std::unexpected(std::move(found).error());
  auto revisions = co_await vg::connect_revision_client(vg::ServiceClientOptions{url, found->id, "server", "revision", false, {}});
  if (!revisions) co_return std::unexpected(std::move(revisions).error());
  auto branches = co_await (*revisions)->branch_list(std::nullopt, false);
  if (!branches) co_return std::unexpected(std::move(branches).error());
  // Points into `branches`, so that list must stay alive and unchanged until the id and name are
  // copied into the record.
  const vg::RemoteBranch* chosen = nullptr;
  // For dev, main the loop first holds dev, then main replaces it and ends the search. For dev,
  // fix it keeps dev, the first in the server's order.
  for (const auto& branch : *branches) {
    // Tested before the name, so a deleted "main" is passed over like any other deleted branch.
    if (branch.deleted) continue;
    if (branch.name == "main") {
      chosen = &branch;
      break;
    }
    if (!chosen) chosen = &branch;
  }
  // Reached when the list is empty or holds deleted branches only: the repository was found, yet
  // the clone gets NotFound because it has no branch to start from.
  if (!chosen) co_return std::unexpected(Error::make(::vossel::error_set::NotFound{}));
  ::vossel::clone::RemoteRepositoryRecord record;
  record.id = found->id;
  record.name = found->name;
  record.default_branch = chosen->id;
  record.default_branch_name = chosen->name;
  co_return record;
}

asio::awaitable<std::expected<std::shared_ptr<::vossel::session::StorageSession>, ::vossel::error_set::TransportError>>
open_clone_storage_session(const std::string& url, const ::vossel::state::RepositoryId& repository) {
  // The same address test as in the repository look-up, but answered with NoRemote instead of
  // NotConnected.
  if (!grpc_address(url))
    co_return std::unexpected(::vossel::error_set::TransportError::make(::vossel::error_set::NoRemote{}));
  auto transport = co_await vg::connect_grpc_storage_client(vg::StorageClientOptions{url, "server", "storage", false, {}, false});
  if (!transport) co_return std::unexpected(std::move(transport).error());
  auto opened = co_await ::vossel::transport_session::open_transport_session(*transport, repository, "tw2-clone");
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return std::static_pointer_cast<::vossel::session::StorageSession>(*opened);
}

::vossel::client::VosselCall engine_clone_call(::vossel::client::VosselGlobals globals,
                                               vossel::VosselRepositoryCloneArgs args,
                                               ::vossel::client::VosselEventCallback callback) {
  ::vossel::clone::VosselRepositoryCloneArgs engine;
  engine.repository_url = args.repository_url;
  // An absent optional text becomes an empty string here and below, so the engine cannot tell "not
  // given" from "given empty". The numeric flags become true for any value but 0.
  engine.revision = args.revision.value_or("");
  engine.view = args.view.value_or("");
  engine.bare = args.bare != 0;
  engine.direct_file_write = args.direct_file_write != 0;
  engine.layer = args.layer.value_or("");
  engine.layer_metadata = args.layer_metadata.value_or("");
  engine.prefetch = args.prefetch.value_or("");
  // This value and the shared store choice below are carried over by number with no range check,
  // so the client's numbering has to match the engine's enumerations.
  engine.vfs = static_cast<::vossel::repository::VosselVfsChoice>(args.vfs);
  engine.use_shared_store = static_cast<::vossel::repository::VosselSharedStoreChoice>(args.use_shared_store);
  engine.no_tracking = args.no_tracking != 0;
  engine.root_files = args.root_files;
  engine.dependency_tags = args.dependency_tags;
  engine.dependency_recursive = args.dependency_recursive != 0;
  engine.dependency_depth_limit = args.dependency_depth_limit;
  // Taken out before `globals` is moved into start_call. An empty identity becomes no identity,
  // not an identity with an empty name.
  std::optional<std::string> identity;
  if (!globals.identity.empty()) identity = globals.identity;
  // Must be made before the lambda below moves `engine` away; afterwards the text would describe a
  // moved-from object.
  std::string debug = engine.debug();
  ::vossel::client::detail::CallPlan plan{"vossel::repository::clone", 0, ::vossel::client::detail::Road::RepositoryLess,
                                          false, false, std::any(), std::move(debug)};
  ::vossel::client::detail::CallBody body = [engine = std::move(engine), identity = std::move(identity)](
                                                std::filesystem::path absolute)
      -> asio::awaitable<::vossel::client::detail::Outcome> {
    ::vossel::clone::CloneRemote remote;
    // The captures live in the lambda object, not in the coroutine's frame, so the body has to
    // stay alive until the clone has finished: `engine` and `identity` are still used across the
    // wait.
    remote.get_repository = lookup_remote_repository;
    // When the address parses, the connection gets its `remote_url` part; when it does not, it
    // gets the address as the caller wrote it, and no error is raised at this point.
    auto address = ::vossel::repository::parse_remote_repository_address(engine.repository_url, false);
    remote.connection = std::make_shared<CloneConnection>(address ? address->remote_url : engine.repository_url);
    auto outcome = co_await ::vossel::clone::clone_repository(engine, std::move(absolute), {}, std::move(remote), identity);
    co_return ::vossel::client::detail::result_of(outcome);
  };
  return ::vossel::client::detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace

void ensure_clone_entry_installed() {
  static std::once_flag once;
  // Callers that arrive together wait until the first has installed both entries, so none returns
  // with just one in place. Later calls do nothing.
  std::call_once(once, [] {
    ::vossel::clone::set_storage_session_opener(open_clone_storage_session);
    vossel::install_repository_clone_entry(engine_clone_call);
  });
}

}  // namespace tw2::vossel_bridge
