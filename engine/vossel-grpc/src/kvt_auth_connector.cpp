/*
 * Gives the sign-in code its gRPC transport. The installed connector turns an endpoint into an
 * address, makes a channel, waits until it is ready and hands it over wrapped; unary then sends
 * bytes the caller has already serialized through a generic stub and blocks for the answer.
 * Connect failures come back as texts, call failures as status codes with a message.
 */
#include "vossel/grpc/kvt_auth_connector.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "channel_handle.hpp"
#include "channel_ready.hpp"
#include "vossel/auth/kvt_auth.hpp"

namespace vossel::grpc {

namespace {

// How long a connect or a ready wait may take when the sign-in set no
// deadline of its own.
constexpr std::chrono::seconds kReadyLimit{20};

// The earlier of the sign-in's deadline and the limit: one 5 seconds away gives 5 seconds, one 45
// seconds away gives 20. The time left is measured on the steady clock and moved to the system
// clock, which the channel wait takes. A deadline already past gives a time in the past.
std::chrono::system_clock::time_point ready_deadline() {
  const auto limit = std::chrono::steady_clock::now() + kReadyLimit;
  const auto deadline = auth::flow_call_deadline();
  const auto until = deadline && *deadline < limit ? *deadline : limit;
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(until - std::chrono::steady_clock::now());
}

class GrpcKvtAuthChannel final : public auth::KvtAuthChannel {
 public:
  explicit GrpcKvtAuthChannel(std::shared_ptr<::grpc::Channel> channel) : channel_(channel), stub_(std::move(channel)) {}

  std::expected<std::string, auth::GrpcStatus> unary(std::string_view method, std::string_view request,
                                                     const auth::RequestMetadata& metadata) override {
    // The channel can have gone down since the connect.
    if (auto cause = wait_until_ready(*channel_, ready_deadline())) return std::unexpected(auth::GrpcStatus{2, "Service was not ready: " + *cause, ""});
    ::grpc::ClientContext context;
    // Without a sign-in deadline the call itself has no time limit; the 20 seconds cover only the
    // ready wait.
    if (const auto deadline = auth::flow_call_deadline())
      context.set_deadline(std::chrono::system_clock::now() + (*deadline - std::chrono::steady_clock::now()));
    for (const auto& [key, value] : metadata) {
      // Checked before the call starts, so one bad value means nothing is sent.
      if (!valid_header_value(value)) return std::unexpected(auth::GrpcStatus{9, "failed to parse metadata value", ""});
      context.AddMetadata(key, value);
    }
    ::grpc::Slice slice(request.data(), request.size());
    ::grpc::ByteBuffer sent(&slice, 1);
    ::grpc::ByteBuffer received;
    std::promise<::grpc::Status> done;
    stub_.UnaryCall(&context, std::string(method), ::grpc::StubOptions(), &sent, &received,
                    [&done](::grpc::Status status) { done.set_value(std::move(status)); });
    // The callback, the context and both buffers refer to this stack frame, so the method must not
    // return before the call has finished.
    const ::grpc::Status status = done.get_future().get();
    if (!status.ok())
      return std::unexpected(
          auth::GrpcStatus{static_cast<int>(status.error_code()), status.error_message(), status.error_details()});
    std::vector<::grpc::Slice> slices;
    // Dump fails on a buffer that was never filled, which is an OK status without a message. A
    // message of zero bytes passes and gives an empty string.
    if (!received.Dump(&slices).ok()) return std::unexpected(auth::GrpcStatus{13, "Missing response message.", ""});
    std::string out;
    // A message can arrive in several slices, which are joined in order.
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }

 private:
  // Must stay declared before stub_: members are initialized in this order, and the constructor
  // copies the pointer here before moving it into the stub.
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
};

}  // namespace

void install_grpc_kvt_auth_connector() {
  auth::install_kvt_auth_connector(
      [](const auth::KvtAuthEndpoint& endpoint) -> std::expected<std::unique_ptr<auth::KvtAuthChannel>, std::string> {
        auto address = endpoint_address(endpoint.url);
        if (!address) return std::unexpected(address.error().display());
        // The endpoint decides on TLS; an "http" endpoint is a loopback one.
        address->tls = endpoint.tls;
        auto channel = make_grpc_channel(*address);
        if (!channel) return std::unexpected(channel.error().display());
        // Waiting here reports an unreachable server at connect time, while the host is at hand to
        // explain the failure. The name lookup that follows a failure is not bound by this
        // deadline.
        if (auto cause = wait_until_ready(**channel, ready_deadline()))
          return std::unexpected(connect_failure_cause(address->host, std::move(*cause)));
        return std::make_unique<GrpcKvtAuthChannel>(std::move(*channel));
      });
}

}  // namespace vossel::grpc
