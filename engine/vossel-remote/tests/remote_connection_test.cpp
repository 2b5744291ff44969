#include "vossel/remote/remote_connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

#include "vossel/base/shutdown_hooks.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/quic/tls_settings.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::remote {
namespace {

using vossel::testing::run_await;

struct Host {
  Host() : host(VOSSEL_HOST_PROGRAM, folder.path()) {
    grpc::set_grpc_extra_ca_file(host.ca_file());
    quic::set_quic_extra_ca_file(host.ca_file());
  }
  ~Host() {
    for (auto& c : take_cached_connections()) c->teardown();
    grpc::set_grpc_extra_ca_file({});
    quic::set_quic_extra_ca_file({});
  }
  std::size_t calls(const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : host.record()) n += r.value("method", "") == method;
    return n;
  }
  vossel::testing::TempDir folder;
  vossel::host::HostProcess host;
};

ConnectRequest request(const std::string& remote, std::uint32_t count = 3) {
  ConnectRequest r;
  r.remote = remote;
  r.repository = storage::Id16{7};
  r.storage_connections = count;
  return r;
}

TEST(RemoteConnection, ConnectsItsStorageTransportsAndSharesSessionPools) {
  Host h;
  auto conn = run_await(get_or_connect_remote(request(h.host.grpcs_url())));
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(run_await((*conn)->wait_connected()));
  EXPECT_EQ((*conn)->storage_transport_count(), 3u);
  EXPECT_EQ((*conn)->auth_path().kind, AuthenticationPath::Kind::Grpc);
  auto first = run_await((*conn)->poll_acquire_connection_session(storage::Id16{7}, "k"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*first)->sessions.size(), 3u);
  auto second = run_await((*conn)->poll_acquire_connection_session(storage::Id16{7}, "k"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // The same key gives the cached connection.
  auto again = run_await(get_or_connect_remote(request(h.host.grpcs_url())));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *conn);
}

TEST(RemoteConnection, AdvertisedQuicStorageIsReachedOverQuic) {
  Host h;
  h.host.grpc_environment({{"storage_url", h.host.quic_url(true)}});
  EXPECT_EQ(h.host.quic_port(), h.host.grpcs_port());
  auto conn = run_await(get_or_connect_remote(request(h.host.quic_url(true), 25)));
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(run_await((*conn)->wait_connected()));
  EXPECT_EQ((*conn)->storage_transport_count(), 10u);
  EXPECT_EQ(h.calls("client_identify"), 10u);
  auto pool = run_await((*conn)->poll_acquire_connection_session(storage::Id16{7}, "q"));
  ASSERT_TRUE(pool) << pool.error().display();
  auto session = StorageSession::pooled(*pool);
  auto put = run_await(storage_session_put(session, storage::Address{{1}, {}}, storage::Fragment{0, 4, 4},
                                           std::make_shared<const std::vector<std::uint8_t>>(4, 1)));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(h.calls("put"), 1u);
}

TEST(RemoteConnection, ConcurrentConnectsOfOneKeyEndWithOneConnection) {
  Host h;
  auto ex = base::net_runtime_handle().executor();
  auto a = asio::co_spawn(ex, get_or_connect_remote(request(h.host.grpcs_url(), 1)), asio::use_future);
  auto b = asio::co_spawn(ex, get_or_connect_remote(request(h.host.grpcs_url(), 1)), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
}

TEST(RemoteConnection, InsecureAdvertisedEndpointsAreRefused) {
  Host h;
  h.host.grpc_environment({{"storage_url", h.host.grpc_url()}});
  auto conn = run_await(get_or_connect_remote(request(h.host.grpcs_url())));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().display().find("connecting to the storage endpoint " + h.host.grpc_url()), std::string::npos)
      << conn.error().display();
  EXPECT_FALSE(lookup_cached_connection(h.host.grpcs_url(), "", false, AuthMode::Auto));
}

TEST(RemoteConnection, AFailedStorageConnectInvalidatesTheConnection) {
  Host h;
  h.host.grpc_environment({{"storage_url", "vossels://127.0.0.1:1"}});
  vossel::testing::LogCapture log(base::kLogInfo);
  auto conn = run_await(get_or_connect_remote(request(h.host.grpcs_url(), 2)));
  ASSERT_TRUE(conn) << conn.error().display();
  auto ready = run_await((*conn)->wait_connected());
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().is<error_set::Disconnected>()) << ready.error().display();
  EXPECT_TRUE((*conn)->closed());
  (*conn)->unregister_connection_entries();
  EXPECT_EQ(log.count("Connection to " + h.host.grpcs_url() + " failed"), 1u);
  EXPECT_FALSE((*conn)->current_connection_status());
  h.host.grpc_environment(nlohmann::json::object());
  auto fresh = run_await(get_or_connect_remote(request(h.host.grpcs_url(), 1)));
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *conn);
  ASSERT_TRUE(run_await((*fresh)->wait_connected()));
}

TEST(RemoteConnection, ClosingFromSynchronousCodeCancelsTheChannels) {
  Host h;
  auto conn = run_await(get_or_connect_remote(request(h.host.grpcs_url(), 1)));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run_await((*conn)->wait_connected()));
  auto all = take_cached_connections();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(close_connections_blocking(base::net_runtime_handle(), all, std::chrono::milliseconds(5000)));
  EXPECT_TRUE((*conn)->closed());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*conn)->channel_state(i), ChannelState::Failed);
  auto waited = run_await((*conn)->wait_connected());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(), "connection cancelled");
}

// Reaches the host's environment service over gRPC and notes, for each
// storage connect, the execution context it ran in.
class ContextProbe final : public RemoteProtocol {
 public:
  explicit ContextProbe(std::string environment) : environment_(std::move(environment)) {}
  asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage(
      StorageConnectRequest) const override {
    // Past a suspension: a task that merely started inside the creator's scope does not count.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    {
      std::lock_guard guard(lock);
      seen.push_back(storage::try_current_execution_context());
    }
    for (;;) {
      auto registration = gate.register_waiter();
      if (open.load()) break;
      if (!co_await gate.wait(registration)) break;
    }
    co_return std::unexpected(TransportError::internal("probe"));
  }
  void release() {
    open.store(true);
    gate.notify_waiters();
  }
  asio::awaitable<TransportResult<std::shared_ptr<grpc::EnvironmentClient>>> environment_client(
      std::string) const override {
    co_return co_await grpc::connect_environment_client(environment_);
  }
  mutable std::mutex lock;
  mutable std::vector<std::shared_ptr<storage::ExecutionContext>> seen;  // guarded by lock
  // Storage connects finish once released (at once unless a test closes it first).
  mutable std::atomic<bool> open{true};
  mutable storage::WakeAllNotification gate;

 private:
  std::string environment_;
};

TEST(RemoteConnection, ItsTasksRunInTheContextOfTheCallThatCreatedIt) {
  Host h;
  auto probe = std::make_shared<ContextProbe>(h.host.grpc_url());
  register_remote_protocol("ctxprobe", probe);
  const std::string remote = "ctxprobe" + h.host.grpc_url().substr(h.host.grpc_url().find("://"));
  h.host.grpc_environment({{"storage_url", remote}});
  auto context = std::make_shared<storage::ExecutionContext>();
  auto connecting = asio::co_spawn(storage::ExecutionContextExecutor(base::net_runtime_handle().executor(), context),
                                   get_or_connect_remote(request(remote, 2)), asio::use_future);
  auto conn = connecting.get();
  ASSERT_TRUE(conn) << conn.error().display();
  auto ready = run_await((*conn)->wait_connected());
  ASSERT_FALSE(ready);
  std::lock_guard guard(probe->lock);
  ASSERT_EQ(probe->seen.size(), 2u);
  for (const auto& seen : probe->seen) EXPECT_EQ(seen, context);
}

TEST(RemoteConnection, AConnectionInvalidatedWhileConnectingStillAnswersItsWaiters) {
  Host h;
  auto probe = std::make_shared<ContextProbe>(h.host.grpc_url());
  probe->open.store(false);
  register_remote_protocol("ctxprobe", probe);
  const std::string remote = "ctxprobe" + h.host.grpc_url().substr(h.host.grpc_url().find("://"));
  h.host.grpc_environment({{"storage_url", remote}});
  auto conn = run_await(get_or_connect_remote(request(remote, 1)));
  ASSERT_TRUE(conn) << conn.error().display();
  // Another user saw a failure on it while its storage still connects.
  (*conn)->unregister_connection_entries();
  auto waiting = asio::co_spawn(base::net_runtime_handle().executor(), (*conn)->wait_connected(), asio::use_future);
  probe->release();
  // A guard against a hang, not a measure: the answer comes once the connect ends.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto ready = waiting.get();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().display(), "probe");
}

// A connection torn down while its authorisation still runs (engine
// shutdown, a connect that lost the race for its key) keeps "connection
// cancelled" on every channel, whatever the authorisation ends with.
TEST(RemoteConnection, ATeardownDuringAuthorisationOutlastsItsOutcome) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "authorised");
    Host h;
    struct Gate {
      std::atomic<bool> open{false};
      storage::WakeAllNotification changed;
    };
    // Its end is the end of the background task that holds the hook.
    struct Ended {
      std::promise<void> done;
      ~Ended() { done.set_value(); }
    };
    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<Ended>();
    auto finished = ended->done.get_future();
    auto called = std::make_shared<std::atomic<bool>>(false);
    ConnectRequest r = request(h.host.grpcs_url(), 1);
    r.hooks.authorize = [gate, ended = std::move(ended), called, refused](
                            RemoteConnection&, const storage::Id16&) -> asio::awaitable<TransportResult<void>> {
      called->store(true);
      for (;;) {
        auto registration = gate->changed.register_waiter();
        if (gate->open.load()) break;
        if (!co_await gate->changed.wait(registration)) break;
      }
      if (refused) co_return std::unexpected(TransportError::internal("refused"));
      co_return TransportResult<void>{};
    };
    auto conn = run_await(get_or_connect_remote(std::move(r)));
    ASSERT_TRUE(conn) << conn.error().display();
    (*conn)->teardown();
    gate->open.store(true);
    gate->changed.notify_waiters();
    // A guard against a hang, not a measure.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(called->load());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*conn)->channel_state(i), ChannelState::Failed) << i;
    auto waited = run_await((*conn)->wait_connected());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), "connection cancelled");
    EXPECT_EQ((*conn)->storage_transport_count(), 0u);
  }
}

// A storage transport whose session opens wait for a gate; it tells when an
// open has started and when the transport itself is released.
class HeldOpenTransport final : public transport::StorageTransport {
 public:
  struct Signals {
    std::promise<void> open_started;
    std::promise<void> released;
    std::atomic<bool> go{false};
    storage::WakeAllNotification gate;
  };
  explicit HeldOpenTransport(std::shared_ptr<Signals> signals) : signals_(std::move(signals)) {}
  ~HeldOpenTransport() override { signals_->released.set_value(); }

  asio::awaitable<TransportResult<transport::SessionId>> open_session(const transport::RepositoryId&,
                                                                      const std::string&) override {
    signals_->open_started.set_value();
    for (;;) {
      auto registration = signals_->gate.register_waiter();
      if (signals_->go.load()) break;
      if (!co_await signals_->gate.wait(registration)) break;
    }
    co_return transport::SessionId{1};
  }
  asio::awaitable<TransportResult<void>> close_session(transport::SessionId) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<transport::FragmentWithPayload>> get(transport::SessionId,
                                                                       const storage::Address&) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<storage::Fragment>> get_metadata(transport::SessionId, const storage::Address&) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<void>> put(transport::SessionId, const storage::Address&, storage::Fragment,
                                             transport::Payload) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(transport::SessionId,
                                                                    std::span<const storage::Address>) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<transport::VerifyOutcome>> verify(transport::SessionId, const storage::Address&,
                                                                   bool) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<void>> copy(transport::SessionId, const transport::RepositoryId&,
                                              const storage::Address&, const storage::Id16&) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_load(transport::SessionId,
                                                                                       const transport::MutableKey&,
                                                                                       std::uint32_t) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<transport::ResolvedFragment>> get_resolved(transport::SessionId, const storage::Hash32&,
                                                                            const storage::Id16&, std::uint32_t) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<void>> put_resolved(transport::SessionId, const transport::ResolvedValue&,
                                                      const storage::Address&, storage::Fragment,
                                                      transport::Payload) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<void>> mutable_store(transport::SessionId, const transport::MutableKey&,
                                                       const transport::MutableValue&, std::uint32_t) override {
    co_return std::unexpected(unused());
  }
  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_cas(
      transport::SessionId, const transport::MutableKey&, const transport::MutableValue&, const transport::MutableValue&,
      std::uint32_t) override {
    co_return std::unexpected(unused());
  }

 private:
  static TransportError unused() { return TransportError::internal("not used here"); }
  std::shared_ptr<Signals> signals_;
};

// Hands out one HeldOpenTransport per storage connect.
class HeldOpenProtocol final : public RemoteProtocol {
 public:
  HeldOpenProtocol(std::string environment, std::shared_ptr<HeldOpenTransport::Signals> signals)
      : environment_(std::move(environment)), signals_(std::move(signals)) {}
  asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage(
      StorageConnectRequest) const override {
    co_return std::make_shared<HeldOpenTransport>(signals_);
  }
  asio::awaitable<TransportResult<std::shared_ptr<grpc::EnvironmentClient>>> environment_client(
      std::string) const override {
    co_return co_await grpc::connect_environment_client(environment_);
  }

 private:
  std::string environment_;
  std::shared_ptr<HeldOpenTransport::Signals> signals_;
};

// A session pool whose opening outlasts a teardown is handed to its caller
// but not kept: the connection and its transports go with their last holder.
TEST(RemoteConnection, APoolOpenedAcrossATeardownDoesNotKeepTheConnection) {
  Host h;
  auto signals = std::make_shared<HeldOpenTransport::Signals>();
  auto started = signals->open_started.get_future();
  auto released = signals->released.get_future();
  register_remote_protocol("heldopen", std::make_shared<HeldOpenProtocol>(h.host.grpc_url(), signals));
  const std::string remote = "heldopen" + h.host.grpc_url().substr(h.host.grpc_url().find("://"));
  h.host.grpc_environment({{"storage_url", remote}});
  auto conn = run_await(get_or_connect_remote(request(remote, 1)));
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(run_await((*conn)->wait_connected()));
  auto acquiring = asio::co_spawn(base::net_runtime_handle().executor(),
                                  (*conn)->poll_acquire_connection_session(storage::Id16{7}, "k"), asio::use_future);
  // Guards against a hang, not measures.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  (*conn)->teardown();
  signals->go.store(true);
  signals->gate.notify_waiters();
  auto pool = acquiring.get();
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ((*pool)->sessions.size(), 1u);
  pool->reset();
  take_cached_connections();
  conn->reset();
  EXPECT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(RemoteConnection, EngineShutdownClosesTheCachedConnections) {
  Host h;
  auto conn = run_await(get_or_connect_remote(request(h.host.grpcs_url(), 1)));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run_await((*conn)->wait_connected()));
  // What engine shutdown runs (with its own time limit) once connections exist.
  auto registry = base::connection_registry();
  ASSERT_TRUE(registry);
  run_await(registry->close_connections());
  EXPECT_FALSE(lookup_cached_connection(h.host.grpcs_url(), "", false, AuthMode::Auto));
  EXPECT_TRUE((*conn)->closed());
  auto waited = run_await((*conn)->wait_connected());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(), "connection cancelled");
}

}  // namespace
}  // namespace vossel::remote
