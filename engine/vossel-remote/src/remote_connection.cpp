/*
 * Runs the life of a shared server connection, from cache lookup to shutdown.
 * get_or_connect_remote caches a new connection and spawns build_remote_connections, which
 * authorises and then starts the storage connects in parallel; the last of these to finish settles
 * channel 0, on which wait_connected sleeps. The session methods go through that wait before they
 * use the stored transports. A connection ends by invalidation, which removes it from the cache,
 * or by teardown, which fails its channels; both set the closed flag, and a later lookup treats a
 * closed entry as a miss.
 */
#include "vossel/remote/remote_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cstdlib>
#include <tuple>
#include <unordered_map>

#include "vossel/auth/url.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/shutdown_hooks.hpp"
#include "vossel/base/spin_lock.hpp"
#include "vossel/storage/context_carry.hpp"

namespace vossel::remote {

namespace {

constexpr const char* kConnTarget = "vossel_transport::connection";

TransportError conn_message(std::string text) { return TransportError::internal(std::move(text)); }

// Compared field by field in declaration order. It holds the credentials flag but not the
// credentials, so calls that differ just in the supplied pair share one connection, and the later
// pair is adopted by it.
struct ConnectionKey {
  std::string auth_path;
  std::string remote;
  std::string identity;
  bool has_credentials = false;
  AuthMode mode = AuthMode::Auto;
  auto operator<=>(const ConnectionKey&) const = default;
};

struct Cache {
  base::SpinLock lock;
  std::map<ConnectionKey, std::shared_ptr<RemoteConnection>> entries;  // guarded by lock
};

Cache& cache() {
  static Cache c;
  return c;
}

// VOSSEL_AUTH_PATH as the running call's context reports it.
std::string auth_path_now() { return base::lookup_execution_context_value(base::kAuthPathSetting).value_or(""); }

bool uds_socket_set() { return base::uds_socket_setting().has_value(); }

bool all_zero(const storage::Id16& id) {
  for (auto b : id)
    if (b != 0) return false;
  return true;
}

// Teardown must come before the transports are closed. Once channel 0 has left Pending, a storage
// connect that finishes late cannot store its transports and terminates them itself; one that
// settled earlier has already stored them, so close_transports finds them. In the opposite order,
// transports stored in between would stay open.
asio::awaitable<void> close_all(std::vector<std::shared_ptr<RemoteConnection>> all) {
  for (auto& c : all) {
    c->teardown();
    co_await c->close_transports();
  }
}

// Engine shutdown closes whatever the cache still holds, within its own limit.
class CachedConnections final : public base::ConnectionRegistry {
 public:
  asio::awaitable<void> close_connections() override { co_await close_all(take_cached_connections()); }
};

// Once, when the first connection is about to enter the cache; a later
// install would wait for a shutdown that is closing connections, on a thread
// that shutdown may need.
void register_for_shutdown() {
  static std::once_flag once;
  std::call_once(once, [] { base::install_connection_registry(std::make_shared<CachedConnections>()); });
}

}  // namespace

// `state` and `error` change together under `lock`. settle leaves Pending at most once, while
// publish overwrites whatever is there, even Ready.
struct RemoteConnection::Channel {
  mutable std::mutex lock;
  ChannelState state = ChannelState::Pending;
  std::optional<TransportError> error;
  storage::WakeAllNotification changed;
};

// The storage connects of one background task: the transports collected,
// the first error, and how many still run.
struct RemoteConnection::Build {
  std::mutex lock;
  std::vector<std::shared_ptr<transport::StorageTransport>> transports;
  std::optional<TransportError> first_error;
  std::size_t running = 0;
};

RemoteConnection::~RemoteConnection() = default;

std::string RemoteConnection::storage_endpoint() const {
  const auto& url = environment_.endpoint.storage_url;
  return url && !url->empty() ? *url : remote_.text;
}

bool RemoteConnection::closed() const { return closed_.load(); }
bool RemoteConnection::replaced() const { return replaced_.load(); }

SuppliedCredentials RemoteConnection::supplied_credentials() const {
  std::lock_guard guard(credentials_lock_);
  return credentials_;
}

void RemoteConnection::adopt_supplied_credentials(const std::string& identity, SuppliedCredentials credentials) {
  if (identity.empty() || !credentials.supplied()) return;
  {
    std::lock_guard guard(credentials_lock_);
    // An equal pair returns before the log line and the wake-up, so repeated calls with the same
    // credentials stay silent.
    if (credentials_ == credentials) return;
    credentials_ = std::move(credentials);
  }
  VOSSEL_LOG(base::kLogInfo, kConnTarget, "Adopting the credentials supplied for this call");
  credentials_changed_.notify_waiters();
}

void RemoteConnection::publish(std::size_t channel, ChannelState state, std::optional<TransportError> error) {
  auto& c = *channels_[channel];
  {
    std::lock_guard guard(c.lock);
    c.state = state;
    c.error = std::move(error);
  }
  c.changed.notify_waiters();
}

bool RemoteConnection::settle(std::size_t channel, std::shared_ptr<ConnectedStorage> storage,
                              std::optional<TransportError> error) {
  auto& c = *channels_[channel];
  {
    std::lock_guard guard(c.lock);
    if (c.state != ChannelState::Pending) return false;
    if (storage) {
      // The storage is stored before the state turns Ready, and under the channel's lock, so a
      // waiter that sees Ready also finds `storage_` set. Any other code that needs both locks
      // must take them in this order, or the two can deadlock.
      std::lock_guard storage_guard(storage_lock_);
      storage_ = std::move(storage);
    }
    // The state is derived from `error` before the next line moves it away.
    c.state = error ? ChannelState::Failed : ChannelState::Ready;
    c.error = std::move(error);
  }
  c.changed.notify_waiters();
  return true;
}

ChannelState RemoteConnection::channel_state(std::size_t channel) const {
  std::lock_guard guard(channels_[channel]->lock);
  return channels_[channel]->state;
}

std::size_t RemoteConnection::storage_transport_count() const {
  std::lock_guard guard(storage_lock_);
  return storage_ ? storage_->transports().size() : 0;
}

asio::awaitable<TransportResult<void>> RemoteConnection::wait_connected() {
  auto& c = *channels_[0];
  for (;;) {
    // Registering before the state is read closes the gap between the check and the wait: an
    // outcome published in that gap still wakes this waiter. If the state were read first, the
    // notification could be missed and the wait might never end.
    auto registration = c.changed.register_waiter();
    std::optional<TransportError> failure;
    {
      std::lock_guard guard(c.lock);
      if (c.state == ChannelState::Ready) co_return TransportResult<void>{};
      // The error is copied, not moved, because other waiters on the channel need it too. It is
      // handled after the lock is released, since invalidating takes the cache and session locks.
      if (c.state == ChannelState::Failed) failure = c.error;
    }
    if (failure) {
      unregister_connection_entries();
      co_return std::unexpected(std::move(*failure));
    }
    const bool woken = co_await c.changed.wait(registration);
    if (!woken) co_return std::unexpected(conn_message("connection wait cancelled"));
  }
}

TransportResult<std::shared_ptr<ConnectedStorage>> RemoteConnection::current_connection_status() const {
  std::lock_guard guard(storage_lock_);
  if (!storage_) return std::unexpected(conn_message("not connected"));
  return storage_;
}

asio::awaitable<TransportResult<std::shared_ptr<SessionPool>>> RemoteConnection::poll_acquire_connection_session(
    storage::Id16 context, std::string key) {
  auto ready = co_await wait_connected();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  {
    std::lock_guard guard(sessions_lock_);
    auto it = sessions_.find(context);
    // The map keeps one pool per context. Asking for a context with key "a" and then with key "b"
    // opens a second pool, which replaces the first in the map.
    if (it != sessions_.end() && *it->second->session_key == key) co_return it->second;
  }
  // No lock is held while opening, so two callers can both miss and both get here; the later one
  // overwrites the entry.
  auto pool = co_await open_connection_session(context, std::move(key));
  if (!pool) co_return pool;
  std::lock_guard guard(sessions_lock_);
  // Storing first and testing the flags afterwards, under the same lock, matters. Whoever ends the
  // connection sets its flag before clearing the map, so either that clear removes this pool or
  // the test below sees the flag. The caller still receives its pool in both cases.
  sessions_[context] = *pool;
  // A connection that left the cache or was torn down meanwhile keeps no
  // pools: its ready sessions would keep it alive for good.
  if (replaced_.load() || closed_.load()) sessions_.clear();
  co_return pool;
}

asio::awaitable<TransportResult<std::shared_ptr<SessionPool>>> RemoteConnection::open_connection_session(
    storage::Id16 context, std::string key) {
  auto ready = co_await wait_connected();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto storage = current_connection_status();
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  co_return co_await open_storage_sessions(*storage, context, std::move(key));
}

void RemoteConnection::unregister_connection_entries() {
  // The exchange lets one caller through, so the cache is searched and the failure logged once,
  // however many waiters or transports report it. After teardown the flag is already set, and
  // waiters that see "connection cancelled" log no failure.
  if (closed_.exchange(true)) return;
  {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    // Entries are matched by pointer rather than by key, so a newer connection cached under the
    // same key stays.
    for (auto it = c.entries.begin(); it != c.entries.end();)
      it = it->second.get() == this ? c.entries.erase(it) : std::next(it);
  }
  // Set before the map is cleared; poll_acquire_connection_session relies on this order.
  replaced_.store(true);
  {
    std::lock_guard guard(sessions_lock_);
    sessions_.clear();
  }
  if (base::max_log_level() != base::kLogOff)
    base::emit_vossel_log_message(base::kLogError, kConnTarget,
                                  "Connection to " + auth::without_user_info(remote_.text) + " failed");
}

void RemoteConnection::mark_replaced() {
  replaced_.store(true);
  std::lock_guard guard(sessions_lock_);
  sessions_.clear();
}

void RemoteConnection::teardown() {
  // The cache is left alone here: an entry torn down while cached stays until a lookup of its key
  // finds it closed, or a new connection takes its place.
  closed_.store(true);
  {
    // Ready sessions keep their connection alive; pools kept here would keep
    // a torn-down connection alive for good.
    std::lock_guard guard(sessions_lock_);
    sessions_.clear();
  }
  // This overwrites channels that were already Ready, so later calls of wait_connected fail as
  // well, not just those waiting now.
  for (std::size_t i = 0; i < 4; ++i) publish(i, ChannelState::Failed, conn_message("connection cancelled"));
}

asio::awaitable<void> RemoteConnection::close_transports() {
  std::shared_ptr<ConnectedStorage> storage;
  {
    std::lock_guard guard(storage_lock_);
    // The pointer is copied so that the mutex is not held across the awaits below; the copy also
    // keeps the transports alive until they have terminated.
    storage = storage_;
  }
  if (storage)
    for (const auto& t : storage->transports()) co_await t->terminate();
  std::lock_guard guard(sessions_lock_);
  sessions_.clear();
}

asio::awaitable<void> RemoteConnection::build_remote_connections(std::weak_ptr<RemoteConnection> weak,
                                                                 ConnectRequest request) {
  // The task is given a weak pointer and takes a strong one when it starts, so the connection
  // cannot vanish during authorisation. The connects spawned below get the weak pointer again.
  auto self = weak.lock();
  if (!self) co_return;
  const bool bound = !all_zero(request.repository);
  if (bound) {
    // Authorisation needs a bound repository, an authentication path and a hook. If one of them is
    // missing, the build goes straight on to the storage connects.
    if (self->auth_path_.kind != AuthenticationPath::Kind::None && request.hooks.authorize) {
      auto authorized = co_await request.hooks.authorize(*self, request.repository);
      if (!authorized) {
        VOSSEL_LOG(base::kLogInfo, kConnTarget, "Auth exchange failed: " + authorized.error().display());
        auto error = std::move(authorized.error()).context("authorization failure");
        // All four channels get a copy of the same error, so waiters on any of them are released.
        // settle leaves alone a channel that teardown has already failed.
        for (std::size_t i = 0; i < 4; ++i) self->settle(i, nullptr, error);
        co_return;
      }
    } else if (self->auth_path_.kind == AuthenticationPath::Kind::None) {
      VOSSEL_LOG(base::kLogInfo, kConnTarget, "Unauthenticated server, no token exchange");
    }
  }
  // Torn down while authorising: its channels keep "connection cancelled" and
  // no storage connect starts for it.
  if (self->channel_state(0) != ChannelState::Pending) co_return;
  // The service clients are made by their users on the connection's endpoints.
  for (std::size_t i = 1; i < 4; ++i) self->settle(i, nullptr, std::nullopt);

  // The requested count is clamped to 1 through 10: 0 gives 1, 4 gives 4 and 32 gives 10. With a
  // socket setting present it is 1 whatever was asked.
  const std::size_t n = (uds_socket_set() || request.storage_connections == 0)
                            ? 1
                            : std::min<std::size_t>(request.storage_connections, 10);
  auto build = std::make_shared<Build>();
  // Set to the full count before the first connect is spawned. Counting up inside the loop would
  // let a quick connect reach zero and publish while others have yet to start.
  build->running = n;
  const std::string address = self->storage_endpoint();
  auto protocol_of = resolve_remote_address(address);
  // The storage endpoint may use another scheme than the remote, and then its own protocol
  // connects it. If the endpoint does not resolve, the remote's protocol is used with that
  // address.
  std::shared_ptr<const RemoteProtocol> protocol = protocol_of ? protocol_of->protocol : self->remote_.protocol;
  // The background task's own executor carries the creating call's context.
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    StorageConnectRequest connect;
    connect.address = address;
    connect.partition = request.repository;
    connect.connect_number = i;
    connect.auth_path = self->auth_path_.name;
    connect.identity = self->identity_;
    connect.has_credentials = self->has_credentials_;
    connect.access_token = request.hooks.access_token;
    connect.exchange_refused = request.hooks.exchange_refused;
    connect.obtain = request.hooks.obtain;
    // The callback holds the connection weakly. The connection owns its storage state and that
    // owns the transports, so a strong pointer kept by a transport would close a cycle and none of
    // them would be freed.
    connect.mark_closed = [weak] {
      if (auto c = weak.lock()) c->unregister_connection_entries();
    };
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine frame, whereas captures live in the lambda object, which is destroyed at the
    // end of this loop pass while the coroutine may still be running.
    auto one = [](std::weak_ptr<RemoteConnection> weak, std::shared_ptr<const RemoteProtocol> protocol,
                  StorageConnectRequest connect, std::shared_ptr<Build> build) -> asio::awaitable<void> {
      auto made = co_await protocol->connect_storage(std::move(connect));
      std::optional<TransportError> failure;
      std::vector<std::shared_ptr<transport::StorageTransport>> done;
      bool last = false;
      {
        std::lock_guard guard(build->lock);
        if (made) {
          build->transports.push_back(*made);
        } else if (!build->first_error) {
          build->first_error = made.error();
        }
        // The decrement under the lock picks exactly one finisher. With three connects the count
        // goes 2, 1, 0, and the one that reaches 0 publishes for all.
        last = --build->running == 0;
        if (last) {
          // A single failure fails the whole build: if nine of ten connects succeed, channel 0
          // still gets the error and the nine transports are terminated below.
          failure = build->first_error;
          done = std::move(build->transports);
        }
      }
      if (!last) co_return;
      // An invalidated connection still answers its waiters; a torn-down one
      // has told them already. Transports no storage state took are ended.
      if (auto self = weak.lock()) {
        // Success returns once the storage state has been accepted. A failure, a refused settle
        // and a vanished connection all fall through to the loop that ends the transports; `done`
        // is passed on as a copy, so it is still complete there.
        if (failure)
          self->settle(0, nullptr, std::move(failure));
        else if (self->settle(0, std::make_shared<ConnectedStorage>(done, self), std::nullopt))
          co_return;
      }
      for (auto& t : done) co_await t->terminate();
    };
    asio::co_spawn(ex, one(weak, protocol, std::move(connect), build), asio::detached);
  }
}

std::shared_ptr<RemoteConnection> lookup_cached_connection(const std::string& remote_text, const std::string& identity,
                                                           bool has_credentials, AuthMode mode) {
  const ConnectionKey key{auth_path_now(), remote_text, identity, has_credentials, mode};
  auto& c = cache();
  std::shared_ptr<RemoteConnection> found;
  // Read once: a connection closed between two reads would be reported a
  // miss and marked replaced while it stays in the cache.
  bool closed = false;
  {
    std::lock_guard guard(c.lock);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return nullptr;
    // `found` takes its own reference before the entry is erased, so the connection outlives the
    // erase and can be marked once the spin lock is released.
    found = it->second;
    closed = found->closed();
    if (closed) c.entries.erase(it);
  }
  if (closed) {
    found->mark_replaced();
    return nullptr;
  }
  return found;
}

std::vector<std::shared_ptr<RemoteConnection>> take_cached_connections() {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  std::vector<std::shared_ptr<RemoteConnection>> out;
  // The connections are moved out and not marked closed; ending them is left to the caller. Moving
  // the values leaves null pointers behind, so the map is cleared before the lock is released.
  for (auto& [key, conn] : c.entries) out.push_back(std::move(conn));
  c.entries.clear();
  return out;
}

asio::awaitable<TransportResult<std::shared_ptr<RemoteConnection>>> get_or_connect_remote(ConnectRequest request) {
  auto resolved = resolve_remote_address(request.remote);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const bool has_credentials = request.credentials.supplied();
  // This lookup uses the identity as given and saves the round trip to the server on a hit.
  if (auto hit = lookup_cached_connection(resolved->text, request.identity, has_credentials, request.mode)) {
    hit->adopt_supplied_credentials(request.identity, request.credentials);
    co_return hit;
  }
  auto environment = co_await fetch_environment_config(*resolved);
  if (!environment) co_return std::unexpected(std::move(environment.error()));
  auto endpoints = check_advertised_endpoints(resolved->text, resolved->scheme, environment->endpoint);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  auto path = select_authentication_path(request.mode, *environment);
  if (!path) co_return std::unexpected(std::move(path.error()));

  std::string identity = request.identity;
  // Without an authentication path both identity hooks are skipped and the given identity is used
  // as it stands, even when empty.
  if (path->kind != AuthenticationPath::Kind::None) {
    if (identity.empty() && request.hooks.resolve_identity) {
      auto stored = co_await request.hooks.resolve_identity(resolved->text, request.repository);
      if (!stored) co_return std::unexpected(std::move(stored.error()).context("resolving a stored identity"));
      identity = *stored;
    } else if (!identity.empty() && !has_credentials && request.hooks.authenticate_identity) {
      auto ok = co_await request.hooks.authenticate_identity(identity);
      if (!ok) co_return std::unexpected(std::move(ok.error()).context("authenticating the given identity"));
    }
  }
  // A second lookup is needed because the identity may have changed: a request with none may have
  // resolved to "alice", whose connection is already cached. Another call may also have connected
  // the same key during the awaits above.
  if (auto hit = lookup_cached_connection(resolved->text, identity, has_credentials, request.mode)) {
    hit->adopt_supplied_credentials(identity, request.credentials);
    co_return hit;
  }

  std::shared_ptr<RemoteConnection> conn(new RemoteConnection());
  conn->remote_ = std::move(*resolved);
  conn->environment_ = std::move(*environment);
  conn->auth_path_ = std::move(*path);
  conn->identity_ = identity;
  conn->mode_ = request.mode;
  conn->auth_path_env_ = auth_path_now();
  conn->has_credentials_ = has_credentials;
  conn->credentials_ = request.credentials;
  for (auto& c : conn->channels_) c = std::make_unique<RemoteConnection::Channel>();

  // Built from the resolved identity and address, not from the request's text, so it matches the
  // key the second lookup used.
  const ConnectionKey key{conn->auth_path_env_, conn->remote_.text, identity, has_credentials, request.mode};
  register_for_shutdown();
  std::shared_ptr<RemoteConnection> kept;
  {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    // try_emplace leaves an existing entry untouched, which separates three cases: a free key
    // takes the new connection, a closed entry is replaced by it, and a live entry wins.
    auto [it, inserted] = c.entries.try_emplace(key, conn);
    if (!inserted) {
      if (it->second->closed()) {
        it->second->mark_replaced();
        it->second = conn;
      } else {
        kept = it->second;
      }
    }
  }
  // The losing connection has no background task yet, so tearing it down has no transports to end.
  if (kept) {
    // Another task connected the same key first: its connection stays.
    conn->teardown();
    kept->adopt_supplied_credentials(identity, request.credentials);
    co_return kept;
  }
  // Its tasks run in the context of the call that created it: they read the
  // call's settings and report through its relay.
  asio::any_io_executor ex = base::net_runtime_handle().executor();
  if (auto context = storage::try_current_execution_context())
    ex = storage::ExecutionContextExecutor(std::move(ex), std::move(context));
  // Spawned after the cache has decided, so just the connection that was kept starts connecting.
  // The request is moved away here and must not be used afterwards.
  asio::co_spawn(ex, RemoteConnection::build_remote_connections(conn, std::move(request)), asio::detached);
  co_return conn;
}

bool close_connections_blocking(const base::RuntimeHandle& runtime,
                                std::vector<std::shared_ptr<RemoteConnection>> connections,
                                std::chrono::milliseconds limit) {
  auto done = runtime.block_on_for(close_all(std::move(connections)), limit);
  // An empty result means the limit passed before every connection had been closed.
  return done.has_value();
}

}  // namespace vossel::remote
