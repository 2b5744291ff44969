#pragma once
// The frame every unary call of the service clients runs in: the request
// metadata (bearer token, routing keys), resends while the server asks to
// slow down, reconnect-and-retry on a lost connection (at most 3 attempts),
// a given-up channel revived before the call, the mapping of a failure
// status, and a refused token handed to its context (which obtains another
// for the next call). Calls go out through a generic stub by their method's
// name; the answer is decoded here (UnaryMethod).

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/status.h>

#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel_handle.hpp"
#include "received_message.hpp"
#include "vossel/base/backoff.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/grpc/authorization.hpp"
#include "vossel/storage/async_rw_lock.hpp"

namespace vossel::grpc {

using RepositoryId = std::array<std::uint8_t, 16>;

// The state one client shares between its calls. Its lock is held for
// reading across an attempt and for writing across the rebuild after a
// reconnect.
struct ClientState {
  std::shared_ptr<SharedChannel> channel;
  std::shared_ptr<AuthorizationContext> authorization;  // null: no request layer
  RepositoryId repository{};
  std::string log_target;
  storage::AsyncRwLock lock;
  std::shared_ptr<SharedChannel::Handle> handle;  // the wrapped channel; under `lock`
  // A state made for one call from a client's shared state (which outlives
  // it): the channel a reconnect or a revival brings replaces the shared
  // state's too, or the shared one would keep the old channel and, when that
  // fails, tear down the healthy new one. Null for a shared state.
  ClientState* shared = nullptr;
  // Runs at the start of every attempt, before `lock` is taken: a state made
  // for one call takes its token for that attempt there. An error ends the
  // call with it.
  std::function<asio::awaitable<TransportResult<void>>()> before_attempt;
};

struct CallOptions {
  std::string_view method;  // for the log lines
  // The information line of each attempt; empty: "<method> attempt <n>".
  std::string attempt_line;
  // No information line at all.
  bool quiet = false;
  // A call that must not reach the server twice (repository create, branch
  // create, branch push) is not sent again after UNKNOWN: the server may have
  // applied it.
  bool idempotent = true;
  // Looks at a failure status first; a value ends the call with that error.
  std::function<std::optional<TransportError>(const RemoteStatus&)> before_mapping;
  // Stamps the request in place of the client's request layer (the storage
  // calls carry their session's metadata).
  std::function<std::expected<void, ::grpc::Status>(::grpc::ClientContext&)> stamp;
  // Maps a failure status in place of map_remote_status_error.
  std::function<TransportError(const RemoteStatus&)> map_status;
  // Whether RESOURCE_EXHAUSTED is waited out and resent.
  bool resend_on_slow_down = true;
  // The token source `stamp` takes the token from, told of a refusal (none:
  // the client's own).
  std::shared_ptr<AuthorizationContext> authorization;
};

// The bearer token a request stamped now carries to `channel`: empty when
// none travels there.
std::string token_carried(const std::shared_ptr<AuthorizationContext>& source, const SharedChannel& channel);

// A call was answered `mapped`: a refusal of the token it carried goes to
// the token source, which obtains another for the next call.
asio::awaitable<void> note_refusal(const std::shared_ptr<AuthorizationContext>& source, const std::string& carried,
                                   const TransportError& mapped);

RemoteStatus remote_status(const ::grpc::Status& status);

// A message over a size limit (an answer over the client's, a request over
// the server's) is refused with RESOURCE_EXHAUSTED, which would read as the
// server asking to slow down; it is no such thing and sending the same call
// again meets the same limit. It becomes OUT_OF_RANGE (Oversized) with its
// message; every other status is returned as it is.
::grpc::Status size_refusal_as_out_of_range(::grpc::Status status);

// The slow-down back-off of a new call: 50 ms doubling to 10 s, 60 resends.
base::RetryState slow_down_backoff();
// Shortens that back-off for tests (initial delay, ceiling); the number of
// resends stays.
void set_slow_down_delays_for_tests(std::chrono::milliseconds initial, std::chrono::milliseconds ceiling);

// Adds "authorization" (only where a token may travel, see may_carry_token;
// nothing without an authorization context) and the routing keys (none for
// an all-zero repository). Fails for a token that is not a valid header value
// (FAILED_PRECONDITION "failed to parse metadata value") and with
// NotAuthenticated when the context holds no valid token.
std::expected<void, ::grpc::Status> add_request_metadata(::grpc::ClientContext& context, const ClientState& state);

// Adds "authorization" with "Bearer " and `token`; an empty token adds
// nothing. Fails (FAILED_PRECONDITION "failed to parse metadata value") for a
// token that is not a valid header value.
std::expected<void, ::grpc::Status> authorize_request(::grpc::ClientContext& context, const std::string& token);

// A client kept across calls on a channel that was given up (its server was
// away for all the reconnect attempts) revives it before its next call and
// takes the new channel; a live channel costs nothing. Fails with the
// attempt's error while the server is still away.
asio::awaitable<TransportResult<void>> leave_given_up_channel(ClientState& state);

// Awaits a callback-API call on `context` started by `start(done)`; resumes
// on the awaiting coroutine's executor. A cancellation of the wait cuts the
// call (gRPC then ends it at once with CANCELLED instead of whenever the
// server answers); `context` must outlive the wait.
template <class Start>
asio::awaitable<::grpc::Status> await_grpc_status(::grpc::ClientContext& context, Start start) {
  // Named before awaiting: g++ 12 destroys a capturing temporary of a
  // co_await expression twice.
  auto initiation = [&context, start = std::move(start)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    if (slot.is_connected()) slot.assign([&context](asio::cancellation_type) { context.TryCancel(); });
    start([shared, slot](::grpc::Status status) mutable {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, slot, status = std::move(status)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(std::move(status));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(::grpc::Status)>(initiation,
                                                                                              asio::use_awaitable);
}

// The steps of one unary call that depend on its service and messages. The
// frame around them is one coroutine for every call (one copy of its code
// rather than one per request type).
struct UnaryCallSteps {
  // Makes the attempt's stub on `channel`.
  std::function<void(const std::shared_ptr<::grpc::Channel>& channel)> make_stub;
  // Clears the response and starts the call on the stub; `done` gets its status.
  std::function<void(::grpc::ClientContext* context, std::function<void(::grpc::Status)> done)> start;
};

// Runs the call's sends, resends and reconnects (see the top of this file);
// a value once a send was answered OK.
asio::awaitable<TransportResult<void>> run_unary_call(ClientState& state, const UnaryCallSteps& steps,
                                                      CallOptions options);

// Runs one unary call: `invoke(stub.async(), &context, &request, &response,
// done)` starts it on a stub of `Service` made from the current channel.
template <class Service, class Request, class Response, class Invoke>
asio::awaitable<TransportResult<Response>> call_with_reconnect(ClientState& state, const Request& request,
                                                               Invoke invoke, CallOptions options) {
  Response response;
  std::unique_ptr<typename Service::Stub> stub;
  const UnaryCallSteps steps{
      [&stub](const std::shared_ptr<::grpc::Channel>& channel) { stub = Service::NewStub(channel); },
      [&](::grpc::ClientContext* context, std::function<void(::grpc::Status)> done) {
        response = Response();
        invoke(stub->async(), context, &request, &response, std::move(done));
      }};
  auto ran = co_await run_unary_call(state, steps, std::move(options));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::move(response);
}

// A unary method of a service by its name ("BranchGet"): the call goes out
// through a generic stub and its answer is decoded here, so that an answer
// that does not decode is told apart from one that never came (gRPC's typed
// stubs report both as a missing message).
struct UnaryMethod {
  const char* name;
  // Reads the answered call's context (its initial metadata) before the
  // answer is decoded; null: nothing to read.
  std::function<void(const ::grpc::ClientContext&)> answered = {};
};

// Runs one unary call of `method` on `Service` as call_with_reconnect does;
// an OK answer whose bytes do not decode as `Response` fails with INTERNAL
// "failed to decode Protobuf message: <Response>: invalid encoding" (mapped
// as any INTERNAL status; not sent again).
template <class Service, class Request, class Response>
asio::awaitable<TransportResult<Response>> call_with_reconnect(ClientState& state, const Request& request,
                                                               UnaryMethod method, CallOptions options) {
  Response response;
  ::grpc::ByteBuffer sent;
  bool own_buffer = false;
  if (auto serialized = ::grpc::SerializationTraits<Request>::Serialize(request, &sent, &own_buffer); !serialized.ok())
    co_return std::unexpected(map_remote_status_error(remote_status(serialized)));
  const std::string path = "/" + std::string(Service::service_full_name()) + "/" + method.name;
  ::grpc::ByteBuffer received;
  std::unique_ptr<::grpc::GenericStub> stub;
  const UnaryCallSteps steps{
      [&stub](const std::shared_ptr<::grpc::Channel>& channel) { stub = std::make_unique<::grpc::GenericStub>(channel); },
      [&](::grpc::ClientContext* context, std::function<void(::grpc::Status)> done) {
        received.Clear();
        stub->UnaryCall(context, path, ::grpc::StubOptions(), &sent, &received,
                        [&response, &received, &method, context, done = std::move(done)](::grpc::Status status) {
                          if (status.ok()) {
                            if (method.answered) method.answered(*context);
                            response = Response();
                            ::grpc::ProtoBufferReader reader(&received);
                            if (!response.ParseFromZeroCopyStream(&reader) ||
                                !grpc_proto::declared_fields_kept_their_wire_types(response))
                              status = undecodable_item_status(Response::descriptor()->full_name());
                          }
                          done(std::move(status));
                        });
      }};
  auto ran = co_await run_unary_call(state, steps, std::move(options));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::move(response);
}

}  // namespace vossel::grpc
