#include "vossel/remote/remote_protocol.hpp"

#include <map>
#include <mutex>

#include "vossel/auth/url.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/spin_lock.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/quic/quic_storage_service.hpp"

namespace vossel::remote {

asio::awaitable<TransportResult<std::shared_ptr<grpc::EnvironmentClient>>> RemoteProtocol::environment_client(
    std::string remote_address) const {
  co_return co_await grpc::connect_environment_client(remote_address);
}

namespace {

class QuicStorageProtocol final : public RemoteProtocol {
 public:
  asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage(
      StorageConnectRequest request) const override {
    quic::QuicStorageOptions options;
    options.storage_address = request.address;
    options.partition = request.partition;
    options.connect_number = request.connect_number;
    options.auth_path_name = request.auth_path;
    options.identity = request.identity;
    options.credentials.access_token = std::move(request.access_token);
    options.credentials.exchange_refused = std::move(request.exchange_refused);
    options.mark_remote_closed = std::move(request.mark_closed);
    co_return co_await quic::connect_quic_storage_service(std::move(options));
  }
};

class GrpcStorageProtocol final : public RemoteProtocol {
 public:
  asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage(
      StorageConnectRequest request) const override {
    grpc::StorageClientOptions options;
    options.storage_url = request.address;
    options.server = request.address;
    options.service = "storage";
    options.has_credentials = request.has_credentials;
    options.obtain = std::move(request.obtain);
    // A refused token goes the way the QUIC side's does.
    if (request.exchange_refused)
      options.forget_refused = [exchange = std::move(request.exchange_refused),
                                partition = request.partition](std::string refused) -> asio::awaitable<void> {
        auto exchanging = exchange(partition, refused);
        auto exchanged = co_await std::move(exchanging);
        (void)exchanged;
      };
    co_return co_await grpc::connect_grpc_storage_client(std::move(options));
  }
};

// Holds the built-in protocols from its construction on: a protocol
// registered before the first lookup replaces a built-in one for good instead
// of being overwritten by a later fill.
struct Registry {
  Registry() {
    auto quic = std::make_shared<const QuicStorageProtocol>();
    auto grpc = std::make_shared<const GrpcStorageProtocol>();
    for (const char* scheme : {"vossel", "vossels", "kvt", "kvts"}) protocols[scheme] = quic;
    for (const char* scheme : {"grpc", "grpcs"}) protocols[scheme] = grpc;
  }
  base::SpinLock lock;
  std::map<std::string, std::shared_ptr<const RemoteProtocol>, std::less<>> protocols;  // guarded by lock
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_remote_protocol(std::string scheme, std::shared_ptr<const RemoteProtocol> protocol) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  r.protocols[std::move(scheme)] = std::move(protocol);
}

bool scheme_authenticates_server(std::string_view scheme) { return !scheme.empty() && scheme.back() == 's'; }

TransportResult<ResolvedRemote> resolve_remote_address(std::string_view remote) {
  if (remote.empty()) return std::unexpected(TransportError::make(error_set::NoRemote{}));
  std::string text(remote);
  if (text.find("://") == std::string::npos) text = "vossels://" + text;
  auto parsed = auth::parse_url(text);
  if (!parsed)
    return std::unexpected(TransportError::wrap(error_set::make_message_error("the address is not a valid URL"),
                                                "remote " + auth::without_user_info(text) + " is invalid"));
  const std::string scheme = text.substr(0, text.find(':'));
  std::shared_ptr<const RemoteProtocol> protocol;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.protocols.find(scheme);
    if (it != r.protocols.end()) protocol = it->second;
  }
  if (!protocol)
    return std::unexpected(TransportError::wrap(
        error_set::make_message_error("protocol " + scheme + " was not recognized"),
        "remote " + auth::without_user_info(text) + " is invalid"));
  if (auto available = protocol->check_available(); !available) return std::unexpected(std::move(available.error()));
  return ResolvedRemote{text, scheme, parsed->host, parsed->port, std::move(protocol)};
}

asio::awaitable<TransportResult<grpc::EnvironmentConfig>> fetch_environment_config(const ResolvedRemote& remote) {
  auto client = co_await remote.protocol->environment_client(remote.text);
  if (!client)
    co_return std::unexpected(std::move(client.error()).context("connect: " + auth::without_user_info(remote.text)));
  auto environment = co_await grpc::grpc_environment_get(**client);
  if (!environment) co_return std::unexpected(std::move(environment.error()).context("failed to get environment config"));
  VOSSEL_LOG(base::kLogInfo, "vossel_transport::connection",
             "Server environment config from " + auth::without_user_info(remote.text) + ": " +
                 grpc::debug_form(*environment));
  co_return std::move(*environment);
}

}  // namespace vossel::remote
