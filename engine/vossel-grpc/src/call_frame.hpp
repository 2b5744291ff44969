#pragma once
// The frame every unary call of the service clients runs in: the request
// metadata (bearer token, routing keys), resends while the server asks to
// slow down, reconnect-and-retry on a lost connection (at most 3 attempts),
// a given-up channel revived before the call, the mapping of a failure
// status, and a refused token handed to its context (which obtains another
// for the next call). The generated stubs only fill the request and read the
// response.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <array>
#include <asio/async_result.hpp>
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

// Awaits a callback-API call started by `start(done)`; resumes on the
// awaiting coroutine's executor.
template <class Start>
asio::awaitable<::grpc::Status> await_grpc_status(Start start) {
  // Named before awaiting: g++ 12 destroys a capturing temporary of a
  // co_await expression twice.
  auto initiation = [start = std::move(start)](auto handler) mutable {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    start([shared](::grpc::Status status) {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, status = std::move(status)]() mutable { std::move (*shared)(std::move(status)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(::grpc::Status)>(initiation,
                                                                                              asio::use_awaitable);
}

// Runs one unary call: `invoke(stub.async(), &context, &request, &response,
// done)` starts it on a stub of `Service` made from the current channel.
template <class Service, class Request, class Response, class Invoke>
asio::awaitable<TransportResult<Response>> call_with_reconnect(ClientState& state, const Request& request,
                                                               Invoke invoke, CallOptions options) {
  base::RetryState slow_down = slow_down_backoff();
  if (auto left = co_await leave_given_up_channel(state); !left) co_return std::unexpected(std::move(left.error()));
  const std::shared_ptr<AuthorizationContext>& source = options.authorization ? options.authorization
                                                                              : state.authorization;
  std::string carried;
  std::uint32_t attempts = 0;
  while (attempts < 3) {
    ++attempts;
    const std::uint32_t generation = state.channel->generation();
    ::grpc::Status status;
    Response response;
    {
      auto guard = co_await state.lock.lock_shared();
      if (!guard) co_return std::unexpected(other_error("call cancelled"));
      auto handle = state.handle;
      auto stub = Service::NewStub(handle->channel);
      bool first_send = true;
      for (;;) {
        response = Response();
        ::grpc::ClientContext context;
        if (options.stamp || state.authorization) {
          auto layered = options.stamp ? options.stamp(context) : add_request_metadata(context, state);
          if (!layered) {
            status = std::move(layered.error());
            if (status.error_code() == ::grpc::StatusCode::UNAUTHENTICATED)
              co_return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
            break;
          }
          carried = token_carried(source, *state.channel);
        }
        if (first_send && !options.quiet && base::log_enabled(base::kLogInfo))
          base::emit_vossel_log_message(base::kLogInfo, state.log_target,
                                        options.attempt_line.empty()
                                            ? std::string(options.method) + " attempt " + std::to_string(attempts)
                                            : options.attempt_line);
        first_send = false;
        status = co_await await_grpc_status([&](auto done) {
          invoke(stub->async(), &context, &request, &response, std::move(done));
        });
        status = size_refusal_as_out_of_range(std::move(status));
        if (!options.resend_on_slow_down || status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) break;
        if (!co_await base::wait_retry_backoff(slow_down)) break;
      }
    }
    if (status.ok()) co_return std::move(response);
    const RemoteStatus remote = remote_status(status);
    if (options.before_mapping)
      if (auto early = options.before_mapping(remote)) co_return std::unexpected(std::move(*early));
    TransportError mapped = options.map_status ? options.map_status(remote) : map_remote_status_error(remote);
    if (!mapped.is<error_set::Disconnected>()) {
      co_await note_refusal(source, carried, mapped);
      co_return std::unexpected(std::move(mapped));
    }
    if (!options.idempotent && remote.code == static_cast<int>(::grpc::StatusCode::UNKNOWN))
      co_return std::unexpected(std::move(mapped));
    auto rebuilt = co_await reconnect_grpc_channel(*state.channel, generation);
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
    {
      auto guard = co_await state.lock.lock();
      if (!guard) co_return std::unexpected(other_error("call cancelled"));
      state.handle = *rebuilt;
    }
  }
  co_return std::unexpected(disconnected_error());
}

}  // namespace vossel::grpc
