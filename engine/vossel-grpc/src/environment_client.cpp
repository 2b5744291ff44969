/*
 * Fetches a server's environment configuration over a shared gRPC channel.
 * connect_environment_client obtains the channel and wraps it in a client, whose get sends one
 * request through call_with_reconnect and converts the wire answer. An unavailable server that
 * speaks of maintenance gets an error of its own.
 */
#include "vossel/grpc/environment_client.hpp"

#include <algorithm>
#include <cctype>

#include "call_frame.hpp"
#include "environment.grpc.pb.h"
#include "vossel/base/log_sink.hpp"
#include "wire_decoders.hpp"

namespace vossel::grpc {

namespace {

namespace envpb = ::vossel::environment::v1;
constexpr std::string_view kEnvironmentTarget = "vossel_transport::grpc::environment_client";

// No value means the status is not about maintenance. UNAVAILABLE with "Down for MAINTENANCE"
// gives the Maintenance error; the same text under another code does not.
std::optional<TransportError> maintenance_status(const RemoteStatus& status) {
  if (status.code != static_cast<int>(::grpc::StatusCode::UNAVAILABLE)) return std::nullopt;
  std::string lowered = status.message;
  // The character is taken as unsigned because tolower is undefined for negative values; bytes
  // from 0x80 up, as in UTF-8 text, stay unchanged.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
  if (lowered.find("maintenance") == std::string::npos) return std::nullopt;
  VOSSEL_LOG(base::kLogError, kEnvironmentTarget, "Server in maintenance mode: " + status.message);
  return TransportError::make(error_set::Maintenance{});
}

CallOptions environment_call_options() {
  CallOptions options;
  options.method = "EnvironmentGet";
  options.before_mapping = maintenance_status;
  return options;
}

class GrpcEnvironmentClient final : public EnvironmentClient {
 public:
  explicit GrpcEnvironmentClient(std::shared_ptr<SharedChannel> channel) {
    // The handle must be read before the next line moves the channel away and leaves the pointer
    // null.
    state_.handle = channel->current();
    state_.channel = std::move(channel);
    state_.log_target = std::string(kEnvironmentTarget);
  }

  asio::awaitable<TransportResult<EnvironmentConfig>> get() override {
    envpb::EnvironmentGetRequest request;
    auto answer = co_await call_with_reconnect<envpb::EnvironmentService, envpb::EnvironmentGetRequest,
                                               envpb::EnvironmentGetResponse>(
        state_, request,
        UnaryMethod{"EnvironmentGet"},
        environment_call_options());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An answer without the environment is an error, so a caller does not mistake a default
    // configuration for the server's.
    if (!answer->has_environment()) co_return std::unexpected(other_error("get: No environment config data in response"));
    co_return wire::environment_from_wire(answer->environment());
  }

 private:
  ClientState state_;
};

}  // namespace

// The coroutine starts only when awaited and holds just a view, so the URL text must outlive the
// await.
asio::awaitable<TransportResult<std::shared_ptr<EnvironmentClient>>> connect_environment_client(
    std::string_view service_url) {
  auto channel = co_await get_or_connect_channel(service_url, true);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return std::make_shared<GrpcEnvironmentClient>(std::move(*channel));
}

// Takes the client by reference: the caller keeps it alive until the coroutine has finished.
asio::awaitable<TransportResult<EnvironmentConfig>> grpc_environment_get(EnvironmentClient& client) {
  co_return co_await client.get();
}

}  // namespace vossel::grpc
