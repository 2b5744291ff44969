/*
 * Connects repositories to their remotes: it finds the address of a service, opens clients and
 * storage sessions under an identity, and plugs them into the interfaces of the repository, branch
 * and push code. Addresses come from service_address and notification_endpoint, which read the
 * server's environment through remote_settings_of, where an answer that passed the checks is kept.
 * Two process-wide tables, the settings book and the map in remote_of, each have a mutex of their
 * own and are never destroyed. Identity and auth mode are read from the calling call, so code that
 * connects later, such as the on-demand session, captures the identity beforehand.
 */
#include "remote_wiring.hpp"

#include "call_context.hpp"
#include "request_auth.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "vossel/base/context_settings.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/quic/quic_storage_service.hpp"
#include "vossel/remote/connect_checks.hpp"
#include "vossel/remote/remote_protocol.hpp"
#include "vossel/service_link/uds_protocol.hpp"
#include "vossel/branch/same_store_handle.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/repository/global_folders.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/repository/open_remote_hooks.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/service_link/uds_storage_client.hpp"
#include "vossel/sync/sync_services.hpp"
#include "vossel/session/transport_errors.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/transport_session/transport_session.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::detail {
namespace {

// The notification client's alias (the same type): the two files share a
// unity batch, and clang refuses two different aliases of one name there.
using grpc::TransportResult;
constexpr const char* kRemoteWiringTarget = "vossel_revision::repository";

// Shared by branch_create and branch_list. A field added to the listing has to be copied here, or
// both answers carry its default.
service_client::RemoteBranchListing listing_of(const grpc::RemoteBranch& branch) {
  service_client::RemoteBranchListing out;
  out.id = branch.id;
  out.name = branch.name;
  out.category = branch.category;
  out.creator = branch.creator;
  out.created = branch.created;
  out.latest = branch.latest;
  out.metadata = branch.metadata;
  out.deleted = branch.deleted;
  for (const auto& point : branch.stack) out.stack.push_back({point.revision, point.branch});
  return out;
}

// The remote's address resolved to its protocol; "vossel-unix" is known
// from the first resolution on.
grpc::TransportResult<remote::ResolvedRemote> resolved_remote(const std::string& remote_url) {
  // Comes before the lookup that depends on it. Since it runs with each resolution made here, no
  // start-up step has to be remembered.
  service_link::register_vossel_unix_protocol();
  return remote::resolve_remote_address(remote_url);
}

// The server's environment, asked through the remote's protocol.
asio::awaitable<TransportResult<grpc::EnvironmentConfig>> environment_of(const remote::ResolvedRemote& resolved) {
  auto environment = co_await remote::fetch_environment_config(resolved);
  if (!environment) co_return std::unexpected(std::move(environment).error());
  // The first stated preference holds for the process's writes, local ones too.
  if (environment->config.compression_mode)
    vossel::session::note_server_preferred_compression(*environment->config.compression_mode);
  co_return environment;
}

// What connecting to a remote settles once for the calls of one token
// store, identity (with its supplied credentials) and auth mode: the
// server's environment, and what the checks of connecting made of it (the
// advertised endpoints, the authentication path of the mode).
struct RemoteSettings {
  grpc::EnvironmentConfig environment;
  // Both check results are stored as results, not turned into a failure of the settings. A refusal
  // therefore reaches the caller inside a successful answer: service_address and
  // notification_endpoint must look at both errors, while remote_environment can still hand out
  // the environment.
  TransportResult<void> endpoints;
  TransportResult<remote::AuthenticationPath> path;
};
using RemoteSettingsKey = std::tuple<std::string, std::string, std::string, VosselAuthMode>;

// Two locks with different reach. The mutex covers short looks at the map and is not held across
// an await; a slot's `connecting` spans the network exchange of one key. Slots are shared
// pointers, so a call that is still connecting keeps its slot alive when forget_remote_settings
// erases it. Its answer then lands in the detached slot, and the next call with that key starts a
// new one.
struct RemoteSettingsBook {
  struct Slot {
    // Held while the first connect of the key asks the server, so that the
    // calls arriving meanwhile take its answer instead of asking again.
    storage::AsyncMutex connecting;
    std::shared_ptr<const RemoteSettings> settings;  // guarded by the book's lock
  };
  std::mutex lock;
  std::map<RemoteSettingsKey, std::shared_ptr<Slot>> slots;  // guarded by lock
};
RemoteSettingsBook& remote_settings_book() {
  // Never destroyed: engine threads may still connect while the process exits.
  static auto* book = new RemoteSettingsBook();
  return *book;
}

// The settings of `resolved` for the calling call: kept from the first
// connect whose environment was read and passed the checks (nothing is kept
// otherwise), else asked and checked now.
asio::awaitable<TransportResult<std::shared_ptr<const RemoteSettings>>> remote_settings_of(
    const remote::ResolvedRemote& resolved) {
  // Calls that differ in the auth path setting, the resolved address, the token source or the auth
  // mode do not share an answer. The order of the parts matters: the address is read back as part
  // 1 by the functions that compare servers, and the mode as part 3 below.
  const RemoteSettingsKey key{base::lookup_execution_context_value(base::kAuthPathSetting).value_or(""), resolved.text,
                              token_source_name(resolved.text, current_call_identity()), current_call_auth_mode()};
  auto& book = remote_settings_book();
  std::shared_ptr<RemoteSettingsBook::Slot> slot;
  {
    std::lock_guard guard(book.lock);
    auto& at = book.slots[key];
    if (!at) at = std::make_shared<RemoteSettingsBook::Slot>();
    if (at->settings) co_return at->settings;
    // Takes a share under the lock, because the map may lose this entry as soon as the lock is
    // released.
    slot = at;
  }
  // Waits without holding the book's mutex, so a slow server delays the calls of its own key and
  // not those of other keys.
  auto connecting = co_await slot->connecting.lock();
  {
    std::lock_guard guard(book.lock);
    // A second look, for the calls that waited. Of three calls arriving together, the first asks
    // the server and the other two return here with its answer. If the first had nothing to keep,
    // the next one goes on and asks for itself.
    if (slot->settings) co_return slot->settings;
  }
  auto environment = co_await environment_of(resolved);
  // A failed read leaves the slot without settings, so the next call with this key asks again.
  if (!environment) co_return std::unexpected(std::move(environment).error());
  // Both checks read the environment, so they must run before it is moved into the settings below.
  auto endpoints = remote::check_advertised_endpoints(resolved.text, resolved.scheme, environment->endpoint);
  // The mode crosses into remote::AuthMode by its number, so the two enums have to agree value by
  // value.
  auto path = remote::select_authentication_path(static_cast<remote::AuthMode>(std::get<3>(key)), *environment);
  auto settings =
      std::make_shared<const RemoteSettings>(RemoteSettings{std::move(*environment), std::move(endpoints), std::move(path)});
  // A refusal is not kept: once the server advertises what it should, the
  // next call connects without a restart.
  if (!settings->endpoints || !settings->path) co_return settings;
  std::lock_guard guard(book.lock);
  slot->settings = settings;
  co_return settings;
}

// The scheme and authority of a resolved remote's text: what names its
// server, whatever repository path follows.
std::string_view server_of(std::string_view text) {
  const auto authority = text.find("://");
  if (authority == std::string_view::npos) return text;
  return text.substr(0, text.find('/', authority + 3));
}

// The engine's revision service interface on the gRPC client, for the
// repository `repository` of the remote `url` as `call`.
class GrpcRevisionService final : public service_client::RevisionServiceClient {
 public:
  explicit GrpcRevisionService(std::shared_ptr<grpc::RevisionServiceClient> inner) : inner_(std::move(inner)) {}

  asio::awaitable<TransportResult<service_client::RemoteBranchRecord>> branch_get(
      service_client::BranchGetRequest request) override {
    std::optional<storage::Id16> id;
    std::optional<std::string> name;
    // Just one of the two is set: the id for kSelectById, the name for any other selector.
    if (request.selector == service_client::kSelectById) id = request.branch;
    else name = request.name;
    auto got = co_await inner_->branch_get(id, name);
    // Here and in the methods below, a failure goes through noted before it is returned. A method
    // that skipped this would leave a client with a lost connection in its GrpcRemote, to be
    // handed out again.
    if (!got) {
      auto noting = noted(std::move(got).error());
      co_return std::unexpected(co_await std::move(noting));
    }
    service_client::RemoteBranchRecord record{got->id, got->latest, got->metadata, got->deleted, {}};
    for (const auto& point : got->stack) record.stack.push_back({point.revision, point.branch});
    co_return record;
  }

  asio::awaitable<TransportResult<service_client::RevisionListResponse>> revision_list(
      service_client::RevisionListRequest request) override {
    // The request's own start is used unless the selector is kSelectByNumber, which replaces it
    // with a position given by branch and number.
    grpc::RevisionListStart start = request.start;
    if (request.selector == service_client::kSelectByNumber)
      start = grpc::RevisionListFromBranch{request.branch, request.number};
    auto page = co_await inner_->revision_list(start);
    if (!page) {
      auto noting = noted(std::move(page).error());
      co_return std::unexpected(co_await std::move(noting));
    }
    service_client::RevisionListResponse out;
    for (const auto& item : page->items)
      out.items.push_back({std::vector<std::uint8_t>(item.state.begin(), item.state.end()), item.metadata, item.number,
                           item.signature});
    out.signature_forward = page->signature_forward;
    out.signature_backward = page->signature_backward;
    co_return out;
  }

  asio::awaitable<TransportResult<void>> branch_delete(service_client::BranchId branch) override {
    auto deleted = co_await inner_->branch_delete(branch);
    if (!deleted) {
      auto noting = noted(std::move(deleted).error());
      co_return std::unexpected(co_await std::move(noting));
    }
    co_return deleted;
  }

  asio::awaitable<TransportResult<service_client::RemoteBranchListing>> branch_create(
      service_client::BranchCreateRequest request) override {
    std::vector<grpc::BranchPoint> stack;
    for (const auto& entry : request.stack) stack.push_back(grpc::BranchPoint{entry.revision, entry.branch});
    auto created = co_await inner_->branch_create(request.id, std::move(request.name), std::move(request.category),
                                                  std::move(request.creator), std::move(stack));
    if (!created) {
      auto noting = noted(std::move(created).error());
      co_return std::unexpected(co_await std::move(noting));
    }
    co_return listing_of(*created);
  }

  asio::awaitable<TransportResult<service_client::BranchPushAnswer>> branch_push(
      service_client::BranchPushRequest request) override {
    auto pushed = co_await inner_->branch_push(request.branch, request.revision, request.force,
                                               request.fast_forward_merge);
    if (!pushed) {
      auto noting = noted(std::move(pushed).error());
      co_return std::unexpected(co_await std::move(noting));
    }
    // The server's message travels inside a successful answer; just a call that failed as such
    // takes the way through noted.
    co_return service_client::BranchPushAnswer{pushed->revision_signature, pushed->revision_number,
                                               pushed->fast_forward_merged, pushed->message};
  }

  asio::awaitable<TransportResult<std::vector<service_client::RemoteBranchListing>>> branch_list() override {
    auto listed = co_await inner_->branch_list(std::nullopt, false);
    if (!listed) {
      auto noting = noted(std::move(listed).error());
      co_return std::unexpected(co_await std::move(noting));
    }
    // A remote without branches gives an empty list, which is a success.
    std::vector<service_client::RemoteBranchListing> out;
    for (const auto& branch : *listed) out.push_back(listing_of(branch));
    co_return out;
  }

  // A call of this client lost its connection: gRPC keeps such a channel in
  // its reconnect back-off and fails every call at once, even after the
  // server is back, so the next call must make a client of its own.
  bool lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  // A refused token was already handed to the token source by the call
  // frame (the refusal hook of its options).
  asio::awaitable<grpc::TransportError> noted(grpc::TransportError error) {
    // Just a lost connection marks the client; after any other failure its channel stays in use.
    // The mark is not taken back, as the client is replaced instead of repaired. Calls may set it
    // on one thread while another reads it, hence the atomic, and relaxed order is enough because
    // the flag guards no other data.
    if (error.is<error_set::Disconnected>()) lost_.store(true, std::memory_order_relaxed);
    co_return error;
  }

  std::shared_ptr<grpc::RevisionServiceClient> inner_;
  std::atomic<bool> lost_{false};
};

// One remote URL's revision services, one client per repository.
class GrpcRemote final : public service_client::RemoteConnection {
 public:
  GrpcRemote(std::string url, std::string identity) : url_(std::move(url)), identity_(std::move(identity)) {}

  asio::awaitable<TransportResult<std::shared_ptr<service_client::RevisionServiceClient>>> connect_revision_service(
      const service_client::RepositoryId& repository) override {
    // Held until the client is in place: overlapping first accesses would
    // each build a client (and channel) of their own, the later replacing
    // the first.
    auto guard = co_await connect_lock_.lock();
    // Without the lock the client map must not be touched, so the call ends here.
    if (!guard) co_return std::unexpected(error_set::TransportError::make(error_set::NotConnected{url_}));
    if (auto found = clients_.find(repository); found != clients_.end()) {
      // A lost client is dropped and a new one is stored under the same repository below. Calls
      // still running on the old one keep it alive through their own shared pointers.
      if (!found->second->lost()) co_return found->second;
      clients_.erase(found);
    }
    auto finding = service_address(url_, RemoteService::Revision);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found).error());
    const std::string address = std::move(*found);
    // The client connects to the address found, but the token source, the authorisation and the
    // refusal hook take the remote's own URL. Tokens therefore belong to the remote, whichever
    // endpoint its server advertises.
    grpc::ServiceClientOptions options{address, repository, token_source_name(url_, identity_), "revision", false,
                                       request_authorization(url_, repository, identity_),
                                       refusal_hook(url_, repository, identity_)};
    auto connected = co_await grpc::connect_revision_client(std::move(options));
    if (!connected) co_return std::unexpected(std::move(connected).error());
    auto client = std::make_shared<GrpcRevisionService>(std::move(*connected));
    // Stored after the connect succeeded; a failure above leaves no entry, and the next access
    // tries again.
    clients_[repository] = client;
    co_return client;
  }

 private:
  const std::string url_;
  // The tokens of the clients made here are bound to this identity, not to that of the call that
  // happens to use the remote later. remote_of keeps identities apart through its key.
  const std::string identity_;
  storage::AsyncMutex connect_lock_;
  std::map<service_client::RepositoryId, std::shared_ptr<GrpcRevisionService>> clients_;  // guarded by connect_lock_
};

// One per remote URL and identity of the calling call (and the credentials
// it supplies), made anew after a sign-in.
std::shared_ptr<GrpcRemote> remote_of(const std::string& url) {
  // The generation is the value of credentials_generation() read by the call that made the remote.
  // It tells whether the clients inside date from before a change of the credentials.
  struct Kept {
    std::uint64_t generation = 0;
    std::shared_ptr<GrpcRemote> remote;
  };
  // Never destroyed: engine and gRPC threads can still reach their remotes
  // while the process exits, after static destructors have run.
  static std::mutex& lock = *new std::mutex;
  static auto& remotes = *new std::map<std::pair<std::string, std::string>, Kept>;  // guarded by lock
  std::string identity = current_call_identity();
  const std::uint64_t generation = credentials_generation();
  std::lock_guard guard(lock);
  // Calls that supply credentials of their own keep clients of their own.
  auto& slot = remotes[{url, token_source_name(url, identity)}];
  // A slot of generation 3 met by a call that reads 4 gets a new GrpcRemote with an empty client
  // map, while holders of the old one keep it until they let go. A new slot has no remote yet and
  // takes the same way.
  if (!slot.remote || slot.generation != generation) slot = Kept{generation, std::make_shared<GrpcRemote>(url, std::move(identity))};
  return slot.remote;
}

// Gives nothing both for a repository without a remote and for one whose address reachable_remote
// turns down. The functions below then treat the repository as local and report no failure.
std::optional<std::string> remote_url_of(const vossel::repository::Repository& repository) {
  if (!repository.config.remote_url || !reachable_remote(*repository.config.remote_url)) return std::nullopt;
  return repository.config.remote_url;
}

// The storage transport of `address`: the machine server's storage socket
// for a "vossel-unix" remote `url` whatever its environment advertises, else
// gRPC for a "grpc" or "grpcs" address, the QUIC storage protocol otherwise.
// Its token comes from the remote `url`.
asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage_transport(
    const std::string& url, const std::string& address, const service_client::RepositoryId& repository,
    const std::string& identity) {
  // The current call's credentials count just when the session is opened under that call's own
  // identity. For another identity they are replaced by an entry without supplied tokens, so the
  // refusal handlers below are installed and act for the identity given.
  CallIdentity call = current_call_credentials();
  if (call.identity != identity) call = CallIdentity{identity, {}, {}};
  if (unix_socket_remote(url)) {
    // The machine server's storage socket (VOSSEL_UDS_SOCKET); the token
    // goes over it only once the server's user was checked.
    service_link::UdsCredentials credentials;
    // Captures copies, because a token may be asked for after this coroutine has ended and its
    // parameters are gone. The context of each request, not the repository given above, decides
    // which token is obtained.
    credentials.token = [url, identity](const storage::Id16& context) -> asio::awaitable<TransportResult<std::string>> {
      // Kept in a named local, since the coroutine started from it may refer to the callable until
      // it is done.
      auto obtain = request_authorization(url, context, identity);
      auto obtaining = obtain();
      auto obtained = co_await std::move(obtaining);
      if (!obtained) co_return std::unexpected(std::move(obtained).error());
      co_return obtained->token;
    };
    // Left unset for a call that brought its own access token, for the reason given at the QUIC
    // options below.
    if (call.supplied_access_token.empty())
      credentials.exchange_refused = [url, call](const storage::Id16& context, const std::string& refused)
          -> asio::awaitable<TransportResult<void>> {
        auto forgetting = forget_refused_authorization(url, context, call, refused);
        co_return co_await std::move(forgetting);
      };
    auto connecting = service_link::new_uds_storage_client(address, std::move(credentials));
    co_return co_await std::move(connecting);
  }
  // Looks at the address, not at the remote's URL. A "vossels" remote whose server advertises a
  // "grpcs" storage address comes through here, with its tokens still taken from the remote.
  if (grpc_remote(address)) {
    grpc::StorageClientOptions options{address, token_source_name(url, identity), "storage", false,
                                       request_authorization(url, repository, identity), false,
                                       refusal_hook(url, repository, identity)};
    co_return co_await grpc::connect_grpc_storage_client(std::move(options));
  }
  quic::QuicStorageOptions options;
  options.storage_address = address;
  options.partition = repository;
  options.identity = identity;
  // Holds copies for the same reason as the socket's token function: the session may ask for a
  // token long after this coroutine returned.
  options.credentials.access_token =
      [url, identity](const storage::Id16& context) -> asio::awaitable<TransportResult<std::string>> {
    auto obtain = request_authorization(url, context, identity);
    auto obtaining = obtain();
    auto obtained = co_await std::move(obtaining);
    if (!obtained) co_return std::unexpected(std::move(obtained).error());
    co_return obtained->token;
  };
  // A refused repository token is forgotten so the retry exchanges anew; a
  // token the call supplied cannot be exchanged.
  if (call.supplied_access_token.empty())
    options.credentials.exchange_refused = [url, call](const storage::Id16& context,
                                                       const std::string& refused) -> asio::awaitable<TransportResult<void>> {
      auto forgetting = forget_refused_authorization(url, context, call, refused);
      co_return co_await std::move(forgetting);
    };
  co_return co_await quic::connect_quic_storage_service(std::move(options));
}

// Goes through address, transport and session in that order and ends at the first failure. The
// parameters are taken by value, so they stay valid in the frame across the awaits.
asio::awaitable<TransportResult<std::shared_ptr<session::StorageSession>>> open_storage_session(
    std::string url, service_client::RepositoryId repository, std::string identity) {
  auto finding = service_address(url, RemoteService::Storage);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found).error());
  const std::string address = std::move(*found);
  auto connecting = connect_storage_transport(url, address, repository, identity);
  auto transport = co_await std::move(connecting);
  if (!transport) {
    // A kept storage address that no longer answers would be tried again by each later opening.
    // Dropping the server's settings makes the next one ask the environment anew. A failure of the
    // address lookup above or of the session below does not do this.
    forget_remote_settings(url);
    co_return std::unexpected(std::move(transport).error());
  }
  // The opening call's identifier, for the server's logs.
  std::string correlation = current_call_id();
  // A call without an identifier still gives the server's logs a name to show.
  if (correlation.empty()) correlation = "vossel-client";
  auto opened = co_await transport_session::open_transport_session(*transport, repository, std::move(correlation));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return std::static_pointer_cast<session::StorageSession>(*opened);
}

// The access with the session of `url`, or with the failure kept.
asio::awaitable<std::shared_ptr<const state::StoreAccess>> access_with_session(
    const std::shared_ptr<const state::StoreAccess>& access, const std::string& url,
    const service_client::RepositoryId& repository) {
  // Changes a copy, as the access passed in is shared and others may be reading it.
  auto with = std::make_shared<state::StoreAccess>(*access);
  auto opening = open_storage_session(url, repository, current_call_identity());
  auto opened = co_await std::move(opening);
  if (opened) {
    with->connection = *opened;
    // Connection and error are set as a pair in both branches. The copy may have brought along an
    // older error or session, and keeping it would contradict the outcome of this opening.
    with->connection_error.reset();
  } else {
    // The failure is logged and put into the access, not returned, so preparing a repository does
    // not fail because its remote does not answer.
    VOSSEL_LOG(base::kLogInfo, kRemoteWiringTarget,
               "Storage session to " + vossel::auth::without_user_info(url) + " failed: " + opened.error().display());
    with->connection = nullptr;
    with->connection_error = opened.error();
  }
  co_return with;
}

// Opens the remote session on the first call that needs it and hands that
// call (and every later one) to it. Openings are serialised: first calls that
// arrive together wait for the one opening instead of each connecting anew.
class OnDemandStorageSession final : public session::StorageSession {
 public:
  OnDemandStorageSession(std::string url, StorageSessionOpener open) : url_(std::move(url)), open_(std::move(open)) {}

  asio::awaitable<std::expected<session::SessionTransport, session::StorageError>> acquire_session_transport()
      override {
    auto opening = opened();
    auto session = co_await std::move(opening);
    // This method reports storage errors, unlike poll_put and poll_copy, so a failed opening has
    // to be converted here.
    if (!session) co_return std::unexpected(session::storage_error_from_transport(std::move(session).error(), {}));
    // The local `session` holds a share for the length of the await, so the session lives until
    // the request is done.
    co_return co_await (*session)->acquire_session_transport();
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest request) override {
    auto opening = opened();
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session).error());
    co_return co_await (*session)->poll_put(std::move(request));
  }
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest request) override {
    auto opening = opened();
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session).error());
    co_return co_await (*session)->poll_copy(std::move(request));
  }
  // Without a session or a kept failure the answer is Connecting, whether an opening is under way
  // or nothing has been asked for yet. Like the other queries, this one starts no opening.
  session::ConnectionStatus current_connection_status() const override {
    std::lock_guard guard(lock_);
    if (session_) return session_->current_connection_status();
    return failure_ ? session::ConnectionStatus::Disconnected : session::ConnectionStatus::Connecting;
  }
  bool can_lose_authorisation() const override {
    std::lock_guard guard(lock_);
    return session_ && session_->can_lose_authorisation();
  }
  // Before there is a session this is the kept failure of the opening, if any; afterwards the
  // session speaks for itself.
  std::optional<session::TransportError> current_failure() const override {
    std::lock_guard guard(lock_);
    if (session_) return session_->current_failure();
    return failure_;
  }
  // Before the first successful opening there is nothing to retire. A kept failure is not cleared
  // by this.
  void retire_sessions() override {
    std::lock_guard guard(lock_);
    if (session_) session_->retire_sessions();
  }

 private:
  // The session or the kept failure, when either is known.
  std::optional<TransportResult<std::shared_ptr<session::StorageSession>>> settled() const {
    std::lock_guard guard(lock_);
    if (session_) return session_;
    if (failure_) return std::unexpected(*failure_);
    // Tells opened() that an opening is due: either none was made yet, or the last one was refused
    // with SlowDown or failed to get its turn.
    return std::nullopt;
  }

  // Looks, waits for its turn and looks again. When two first calls arrive together, one opens
  // while the other waits at the lock and then finds the result in its second look. If the first
  // was told to slow down, nothing was kept and the second makes an attempt of its own.
  asio::awaitable<TransportResult<std::shared_ptr<session::StorageSession>>> opened() {
    if (auto known = settled()) co_return std::move(*known);
    auto turn = co_await opening_.lock();
    // A wait that ended without the lock is reported to this caller alone; it is not stored as the
    // session's failure.
    if (!turn) co_return std::unexpected(error_set::TransportError::internal("session opening cancelled"));
    if (auto known = settled()) co_return std::move(*known);
    auto opening = open_();
    auto made = co_await std::move(opening);
    // Taken after the await has finished. A std::mutex must not be held across a suspension,
    // because the coroutine may resume on another thread.
    std::lock_guard guard(lock_);
    if (!made) {
      VOSSEL_LOG(base::kLogInfo, kRemoteWiringTarget,
                 "Storage session to " + vossel::auth::without_user_info(url_) + " failed: " + made.error().display());
      // A store asking to slow down refuses only this attempt: the next
      // request opens again. Any other failure stays for the session's life.
      if (!made.error().is<error_set::SlowDown>()) failure_ = made.error();
      co_return std::unexpected(std::move(made).error());
    }
    session_ = *made;
    co_return session_;
  }

  const std::string url_;
  // Can run more than once, as a SlowDown leaves the session unopened, so it must not use up what
  // it captured.
  const StorageSessionOpener open_;
  storage::AsyncMutex opening_;  // held across one opening
  mutable std::mutex lock_;
  std::shared_ptr<session::StorageSession> session_;  // guarded by lock_
  std::optional<session::TransportError> failure_;    // guarded by lock_
};

}  // namespace

// Makes no connection itself: `open` first runs when a request needs the session. The URL is used
// for the log message alone; the opener must know its own target.
std::shared_ptr<session::StorageSession> on_demand_storage_session(std::string url, StorageSessionOpener open) {
  return std::make_shared<OnDemandStorageSession>(std::move(url), std::move(open));
}

// Compares the literal prefix, so an address without a scheme is not taken for a gRPC one.
bool grpc_remote(const std::string& remote_url) {
  return remote_url.starts_with("grpc://") || remote_url.starts_with("grpcs://");
}

bool unix_socket_remote(const std::string& remote_url) { return remote_url.starts_with("vossel-unix://"); }

bool reachable_remote(const std::string& remote_url) {
  if (remote_url.empty()) return false;
  const std::string address = transport_address(remote_url);
  for (const char* scheme : {"vossel://", "vossels://", "kvt://", "kvts://"})
    if (address.starts_with(scheme)) return vossel::auth::url_host(address) != "localhost";
  return true;
}

std::string transport_address(const std::string& remote_url) {
  return remote_url.find("://") == std::string::npos ? "vossels://" + remote_url : remote_url;
}

asio::awaitable<TransportResult<std::string>> service_address(std::string remote_url, RemoteService service) {
  auto resolved = resolved_remote(remote_url);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // A gRPC remote serves each service at its own address, so its environment is not asked here.
  if (grpc_remote(resolved->text)) co_return resolved->text;
  const std::string& address = resolved->text;
  auto settings = co_await remote_settings_of(*resolved);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  // An insecure endpoint or an auth mode the server does not offer refuses
  // every service of the remote.
  if (!(*settings)->endpoints) co_return std::unexpected((*settings)->endpoints.error());
  if (!(*settings)->path) co_return std::unexpected((*settings)->path.error());
  const grpc::Endpoint& endpoint = (*settings)->environment.endpoint;
  // Starts as null and is dereferenced after the switch, so a service added to RemoteService needs
  // a case here.
  const std::optional<std::string>* advertised = nullptr;
  switch (service) {
    case RemoteService::Revision: advertised = &endpoint.revision_url; break;
    case RemoteService::Storage: advertised = &endpoint.storage_url; break;
    case RemoteService::Repository: advertised = &endpoint.repository_url; break;
    case RemoteService::Notification: advertised = &endpoint.notification_url; break;
    case RemoteService::Lock: advertised = &endpoint.lock_url; break;
  }
  // An address that is not stated and one that is empty count the same: the service is then
  // reached at the remote's own address.
  if (*advertised && !(*advertised)->empty()) co_return **advertised;
  co_return address;
}

grpc::ServiceClientOptions service_options(const std::string& url, const storage::Id16& repository,
                                           std::string service) {
  const std::string identity = current_call_identity();
  // The tokens are bound to `url` here. When that is an endpoint the server advertised, the
  // callers follow up with take_remote_tokens, so that the tokens come from the remote itself.
  return grpc::ServiceClientOptions{url, repository, token_source_name(url, identity), std::move(service), false,
                                    request_authorization(url, repository, identity),
                                    refusal_hook(url, repository, identity)};
}

// Has three outcomes: an endpoint, an empty optional when there are no notifications to be had,
// and an error when the sign-in or one of the connect checks refuses. An empty optional is thus a
// success, and callers must test both layers.
asio::awaitable<grpc::TransportResult<std::optional<std::string>>> notification_endpoint(std::string remote_url) {
  using Endpoint = std::optional<std::string>;
  auto resolved = resolved_remote(remote_url);
  if (!resolved) {
    VOSSEL_LOG(base::kLogInfo, kRemoteWiringTarget,
               "No notifications of " + vossel::auth::without_user_info(remote_url) + ": " +
                   resolved.error().display());
    co_return Endpoint{};
  }
  auto settings = co_await remote_settings_of(*resolved);
  if (!settings) {
    // A missing or refused sign-in is something the user can act on, so it is returned. Other
    // failures to read the environment are logged and count as having no notifications, except for
    // a gRPC remote, whose own address serves without an environment.
    const auto kind = settings.error().kind();
    if (kind == error_set::KindId::NotAuthenticated || kind == error_set::KindId::NotAuthorized)
      co_return std::unexpected(std::move(settings).error());
    VOSSEL_LOG(base::kLogInfo, kRemoteWiringTarget,
               "No environment of " + vossel::auth::without_user_info(resolved->text) + ": " +
                   settings.error().display());
    if (grpc_remote(resolved->text)) co_return Endpoint{resolved->text};
    co_return Endpoint{};
  }
  // The subscription carries the remote's token: an endpoint in the clear or
  // an auth mode the server does not offer refuses it as any other service.
  if (!(*settings)->endpoints) co_return std::unexpected((*settings)->endpoints.error());
  if (!(*settings)->path) co_return std::unexpected((*settings)->path.error());
  const auto& advertised = (*settings)->environment.endpoint.notification_url;
  // Falls back to the remote's address just as service_address does, so a server that advertises
  // nothing is asked directly.
  if (advertised && !advertised->empty()) co_return Endpoint{*advertised};
  co_return Endpoint{resolved->text};
}

void forget_remote_settings(const std::string& remote_url) {
  auto resolved = remote::resolve_remote_address(remote_url);
  if (!resolved) return;
  auto& book = remote_settings_book();
  std::lock_guard guard(book.lock);
  // The loop header has no increment because erase already gives the next entry, and the erased
  // iterator may not be used again.
  for (auto it = book.slots.begin(); it != book.slots.end();)
    it = server_of(std::get<1>(it->first)) == server_of(resolved->text) ? book.slots.erase(it) : std::next(it);
}

asio::awaitable<grpc::TransportResult<grpc::EnvironmentConfig>> remote_environment(std::string remote_url) {
  auto resolved = resolved_remote(remote_url);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  {
    // The server's answer is the same whoever asks: any connect's will do.
    auto& book = remote_settings_book();
    // The block ends before the await below for a reason: remote_settings_of takes the same mutex,
    // and locking it again while it is held here would not work.
    std::lock_guard guard(book.lock);
    for (const auto& [key, slot] : book.slots)
      if (server_of(std::get<1>(key)) == server_of(resolved->text) && slot->settings)
        co_return slot->settings->environment;
  }
  // Nothing is kept for this server, so the calling call asks under its own identity. The check
  // results in the settings are not consulted, as they concern connecting to a service and not
  // reading the environment.
  auto settings = co_await remote_settings_of(*resolved);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  co_return (*settings)->environment;
}

::vossel::branch::RepositoryHandle::RemoteConnector remote_connector_of(const vossel::repository::Repository& repository) {
  return remote_connector_for_url(remote_url_of(repository));
}

// Makes or finds the remote for any address, without the test that remote_connector_for_url
// applies. No network is used until a service is asked for.
std::shared_ptr<service_client::RemoteConnection> remote_connection_for_url(const std::string& url) {
  return remote_of(url);
}

asio::awaitable<TransportResult<std::shared_ptr<session::StorageSession>>> open_remote_storage_session(
    std::string url, service_client::RepositoryId repository) {
  // The identity is read from the calling call here and passed on as a value.
  auto opening = open_storage_session(std::move(url), repository, current_call_identity());
  co_return co_await std::move(opening);
}

asio::awaitable<TransportResult<std::shared_ptr<session::StorageSession>>> open_remote_storage_session_as(
    std::string url, service_client::RepositoryId repository, std::string identity) {
  // The given identity may differ from that of the calling call; connect_storage_transport
  // compares the two before it uses the call's credentials.
  auto opening = open_storage_session(std::move(url), repository, std::move(identity));
  co_return co_await std::move(opening);
}

::vossel::branch::RepositoryHandle::RemoteConnector remote_connector_for_url(const std::optional<std::string>& url) {
  // An empty function stands for having no remote, so callers have to test the connector before
  // running it.
  if (!url || !reachable_remote(*url)) return {};
  // The remote is picked now, not when the connector runs. The connector thus keeps the identity
  // and the credentials generation of the call that made it.
  std::shared_ptr<GrpcRemote> remote = remote_of(*url);
  return [remote]() -> asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
    co_return std::static_pointer_cast<service_client::RemoteConnection>(remote);
  };
}

asio::awaitable<::vossel::branch::RepositoryHandle::RemoteConnector> configured_connector(
    const std::filesystem::path& absolute) {
  auto config =
      co_await vossel::repository::load_repository_config_in(vossel::repository::find_repository_folder(absolute));
  // A folder whose configuration cannot be read is treated like one without a remote.
  if (!config) co_return ::vossel::branch::RepositoryHandle::RemoteConnector{};
  co_return remote_connector_for_url(config->remote_url);
}

asio::awaitable<::vossel::branch::SharedRepository> connected_branch_handle(const vossel::repository::Repository& repository) {
  auto handle = std::make_shared<::vossel::branch::RepositoryHandle>(sync::branch_handle_of(repository, remote_connector_of(repository)));
  handle->writable = repository.may_write();
  // Without a usable remote the handle keeps the access it was made with. Otherwise the session is
  // opened right away, and a failure is found in the access and not in this function's result.
  if (const auto url = remote_url_of(repository)) {
    auto access = co_await access_with_session(repository.access, *url, repository.id());
    handle->access = std::move(access);
  }
  co_return handle;
}

asio::awaitable<vossel::repository::SharedRepository> with_remote_storage(
    vossel::repository::SharedRepository repository) {
  const auto url = remote_url_of(*repository);
  if (!url) co_return repository;
  // The repository is shared, so the new access goes into a copy and other holders keep theirs.
  // Without a remote the caller gets the same object back.
  auto copy = std::make_shared<vossel::repository::Repository>(*repository);
  auto access = co_await access_with_session(repository->access, *url, repository->id());
  copy->access = std::move(access);
  co_return copy;
}

// Does without an await because nothing is opened here; the first storage request that needs the
// remote pays for the connection.
vossel::repository::SharedRepository with_remote_storage_on_demand(vossel::repository::SharedRepository repository) {
  const auto url = remote_url_of(*repository);
  if (!url) return repository;
  auto copy = std::make_shared<vossel::repository::Repository>(*repository);
  auto access = std::make_shared<state::StoreAccess>(*repository->access);
  // The identity is captured now, as the opening runs inside whichever call first needs the
  // session. The closure holds the URL, id and identity, not the repository, so it does not keep
  // the repository alive.
  access->connection = on_demand_storage_session(
      *url, [url = *url, id = repository->id(), identity = current_call_identity()] {
        return open_storage_session(url, id, identity);
      });
  // An error copied from the original access would speak of an earlier attempt; the new session
  // has not been tried and reports its own failure.
  access->connection_error.reset();
  copy->access = std::move(access);
  return copy;
}

asio::awaitable<::vossel::branch::SharedRepository> beside_branch_handle(const vossel::repository::Repository& repository,
                                                                       const ::vossel::branch::RepositoryHandle& main,
                                                                       storage::Id16 id) {
  auto beside = ::vossel::branch::handle_in_same_stores(main, id);
  const auto url = remote_url_of(repository);
  if (!url) co_return beside;
  // Copied so that the access can be replaced without changing the handle that was returned.
  auto handle = std::make_shared<::vossel::branch::RepositoryHandle>(*beside);
  // The session is opened for `id`, not for the repository's own identifier: the stores are shared
  // with `main`, the remote session is not.
  auto access = co_await access_with_session(handle->access, *url, id);
  handle->access = std::move(access);
  co_return handle;
}

// Each service captures a share of the repository, so the repository lives as long as the services
// do, even after this function has returned.
branch_push::PushServices push_services_of(vossel::repository::SharedRepository repository) {
  branch_push::PushServices services;
  services.layers = [repository](const ::vossel::branch::RepositoryHandle& main)
      -> asio::awaitable<::vossel::branch::BranchResult<std::vector<branch_push::PushServices::Layer>>> {
    std::vector<branch_push::PushServices::Layer> out;
    if (repository->engine_folder.empty()) co_return out;  // no "layer.toml" to read
    auto config = co_await layer::poll_load_layer_config(repository->engine_folder);
    if (!config) co_return std::unexpected(::vossel::branch::BranchError(std::move(config).error()).context("Failed to list layers"));
    for (const auto& entry : config->layers) {
      if (entry.current == state::Hash32{}) continue;  // nothing committed in it yet
      branch_push::PushServices::Layer layer;
      auto opening = beside_branch_handle(*repository, main, entry.repository);
      layer.repository = co_await std::move(opening);
      layer.revision = entry.current;
      // Splits the target path at '/' and leaves out empty parts. For "a//bc" the first round adds
      // "a", the second starts at 2 and adds nothing, the third finds no further '/' and adds "bc"
      // up to the size 5, and start 6 ends the loop. An empty path gives no parts.
      for (std::size_t start = 0; start <= entry.target_path.size();) {
        const std::size_t end = std::min(entry.target_path.find('/', start), entry.target_path.size());
        if (end > start) layer.path.push_back(entry.target_path.substr(start, end - start));
        start = end + 1;
      }
      out.push_back(std::move(layer));
    }
    co_return out;
  };
  services.open_linked = [repository](const storage::Id16& id)
      -> asio::awaitable<::vossel::branch::BranchResult<::vossel::branch::SharedRepository>> {
    auto main = std::make_shared<::vossel::branch::RepositoryHandle>(sync::branch_handle_of(*repository, remote_connector_of(*repository)));
    // Set before the linked handle is derived from this one, so the derivation sees the final
    // value.
    main->writable = repository->may_write();
    auto opening = beside_branch_handle(*repository, *main, id);
    co_return co_await std::move(opening);
  };
  // Reads in two steps, first the address of the metadata record and then the record itself. Each
  // has a context of its own, so an error tells which of the two failed.
  services.default_branch = [repository](const ::vossel::branch::RepositoryHandle&)
      -> asio::awaitable<::vossel::branch::BranchResult<::vossel::branch::BranchId>> {
    auto address = co_await vossel::repository::load_repository_metadata(*repository);
    if (!address)
      co_return std::unexpected(::vossel::branch::BranchError(std::move(address).error()).context("loading repository metadata hash"));
    auto record = co_await vossel::repository::read_repository_metadata(*repository, *address);
    if (!record)
      co_return std::unexpected(::vossel::branch::BranchError(std::move(record).error()).context("loading repository metadata"));
    co_return record->default_branch;
  };
  return services;
}

void install_repository_open_hooks() {
  static std::once_flag installed;
  // Repeated and concurrent calls install the hooks once per process, and a caller that comes in
  // meanwhile waits until the first is done.
  std::call_once(installed, [] {
    vossel::repository::OpenRemoteHooks hooks;
    hooks.signed_in_identity = [](std::string remote, vossel::repository::RepositoryId repository)
        -> asio::awaitable<TransportResult<std::string>> {
      // Each of the three hooks makes this test first and answers NoRemote, before anything goes
      // over the network.
      if (!reachable_remote(remote)) co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
      auto finding = signed_in_identity(std::move(remote), repository);
      co_return co_await std::move(finding);
    };
    hooks.connect_storage = [](std::string remote, vossel::repository::RepositoryId repository)
        -> asio::awaitable<TransportResult<vossel::repository::RemoteLink>> {
      if (!reachable_remote(remote)) co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
      // Passes a copy of the address, which is still needed for the identity lookup and the link
      // below.
      auto opening = open_remote_storage_session(remote, repository);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      std::string identity = current_call_identity();
      // The call's own identity comes first, then the one of the stored sign-in. When that lookup
      // fails the link goes out with an empty identity; the session already opened is not given up
      // for it.
      if (identity.empty()) {
        auto finding = signed_in_identity(remote, repository);
        auto found = co_await std::move(finding);
        if (found) identity = std::move(*found);
      }
      co_return vossel::repository::RemoteLink{std::move(*opened), std::move(remote), std::move(identity)};
    };
    // A working copy that lost its metadata pointer recovers it from the
    // repository service instead of failing every read of the record.
    hooks.repository_metadata = [](std::string remote, vossel::repository::RepositoryId repository)
        -> asio::awaitable<TransportResult<storage::Hash32>> {
      if (!reachable_remote(remote)) co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
      auto finding = service_address(remote, RemoteService::Repository);
      auto located = co_await std::move(finding);
      if (!located) co_return std::unexpected(std::move(located).error());
      auto options = service_options(*located, {}, "repository");
      // The options were made for the address found, which may be an advertised endpoint, so their
      // tokens are switched to those of the remote.
      take_remote_tokens(options, remote);
      auto client = co_await grpc::connect_repository_client(std::move(options));
      if (!client) co_return std::unexpected(std::move(client).error());
      auto found = co_await (*client)->repository_get(repository, std::nullopt);
      if (!found) co_return std::unexpected(std::move(found).error());
      co_return found->metadata;
    };
    vossel::repository::install_open_remote_hooks(std::move(hooks));
  });
}

namespace {

using vossel::repository::RepositoryError;
using vossel::repository::RepositoryResult;

// Adapts the gRPC client to the repository library, turning transport errors into that library's
// own error type.
class GrpcRepositoryService final : public vossel::repository::RemoteRepositoryService {
 public:
  explicit GrpcRepositoryService(std::shared_ptr<grpc::RepositoryServiceClient> client) : client_(std::move(client)) {}

  asio::awaitable<RepositoryResult<void>> create(vossel::repository::RemoteRepositoryCreate request) override {
    auto created = co_await client_->repository_create(request.id, std::move(request.name),
                                                       std::move(request.description), request.default_branch,
                                                       std::move(request.default_branch_name),
                                                       std::move(request.creator));
    if (!created) co_return std::unexpected(RepositoryError(std::move(created).error()));
    // What the server returned for the new repository is not passed on; the caller learns just
    // that it succeeded.
    co_return RepositoryResult<void>{};
  }

 private:
  std::shared_ptr<grpc::RepositoryServiceClient> client_;
};

// Holds an address and a user name and no open connection. Each call of repository_service finds
// the address again and makes a client of its own, so a failure there leaves this object usable.
class GrpcRepositoryConnection final : public vossel::repository::RemoteRepositoryConnection {
 public:
  GrpcRepositoryConnection(std::string remote_url, std::string user)
      : remote_url_(std::move(remote_url)), user_(std::move(user)) {}

  // May be empty, when the call named no identity and no stored sign-in could be found.
  std::string user_name() const override { return user_; }

  asio::awaitable<RepositoryResult<std::shared_ptr<vossel::repository::RemoteRepositoryService>>> repository_service()
      override {
    auto finding = service_address(remote_url_, RemoteService::Repository);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(RepositoryError(std::move(found).error()));
    const std::string address = std::move(*found);
    auto options = service_options(address, {}, "repository");
    // As in the metadata hook, the client may connect to an advertised endpoint while its tokens
    // come from the remote.
    take_remote_tokens(options, remote_url_);
    auto client = co_await grpc::connect_repository_client(std::move(options));
    if (!client) co_return std::unexpected(RepositoryError(std::move(client).error()));
    co_return std::make_shared<GrpcRepositoryService>(std::move(*client));
  }

 private:
  std::string remote_url_;
  std::string user_;
};

}  // namespace

vossel::repository::RemoteRepositoryConnector remote_repository_connector() {
  return [](std::string remote_url)
             -> asio::awaitable<RepositoryResult<std::shared_ptr<vossel::repository::RemoteRepositoryConnection>>> {
    // Turned down before any network use; the error carries the address as the caller gave it.
    if (!reachable_remote(remote_url)) co_return std::unexpected(RepositoryError::make(error_set::NotConnected{remote_url}));
    // The user the connection acts as: the call's identity, else the one its
    // stored sign-in names (none when that cannot be told).
    std::string user = current_call_identity();
    if (user.empty()) {
      // The connector is given just an address, so the stored sign-in is looked up without naming
      // a particular repository.
      auto finding = signed_in_identity(remote_url, storage::Id16{});
      auto found = co_await std::move(finding);
      if (found) user = std::move(*found);
    }
    // Success here does not mean that the server answered: the service address is first looked up
    // in repository_service.
    co_return std::make_shared<GrpcRepositoryConnection>(std::move(remote_url), std::move(user));
  };
}

}  // namespace vossel::client::detail
