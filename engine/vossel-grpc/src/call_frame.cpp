/*
 * Drives a unary gRPC call from its first send to a result or one TransportError. run_unary_call
 * first replaces a given-up channel, then for each send builds a context, adds the token and
 * routing keys, and awaits the status. A slow-down repeats the send on the same channel, while
 * Disconnected leaves the inner loop, reconnects and starts another attempt. The channel handle
 * sits in ClientState under its lock: sends hold it shared, and take_channel needs it exclusively
 * to swap the handle.
 */
#include "call_frame.hpp"

#include <atomic>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::grpc {

namespace {
// Atomic because the test setter may change them while calls on other threads read them.
std::atomic<std::uint64_t> g_slow_down_initial_ms{50};
std::atomic<std::uint64_t> g_slow_down_ceiling_ms{10000};
}  // namespace

// Read once when a call starts, so changed delays reach later calls only. With the defaults a call
// begins at 50 ms and is capped at 10000 ms.
base::RetryState slow_down_backoff() {
  return base::RetryState{.current_delay_ms = g_slow_down_initial_ms.load(std::memory_order_relaxed),
                          .max_delay_ms = g_slow_down_ceiling_ms.load(std::memory_order_relaxed),
                          .attempt = 0,
                          .max_attempts = 60,
                          .jitter = 0.5f};
}

void set_slow_down_delays_for_tests(std::chrono::milliseconds initial, std::chrono::milliseconds ceiling) {
  // The cast is to unsigned: a negative duration would become an enormous delay.
  g_slow_down_initial_ms.store(static_cast<std::uint64_t>(initial.count()), std::memory_order_relaxed);
  g_slow_down_ceiling_ms.store(static_cast<std::uint64_t>(ceiling.count()), std::memory_order_relaxed);
}

RemoteStatus remote_status(const ::grpc::Status& status) {
  return RemoteStatus{static_cast<int>(status.error_code()), status.error_message(), status.error_details()};
}

::grpc::Status size_refusal_as_out_of_range(::grpc::Status status) {
  // gRPC's own words for either side's limit.
  constexpr std::string_view kOverLimit = "Received message larger than max";
  // Only the prefix separates the two meanings of RESOURCE_EXHAUSTED. Left as it is, an oversized
  // answer would count as a slow-down and be requested again, to fail the same way each time.
  if (status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED || !status.error_message().starts_with(kOverLimit))
    return status;
  return ::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE, status.error_message(), status.error_details());
}

std::expected<void, ::grpc::Status> add_request_metadata(::grpc::ClientContext& context, const ClientState& state) {
  if (state.authorization) {
    auto token = state.authorization->bearer_token();
    // Checked before the channel's address is looked at, so an expired token fails the call even
    // where no token would be sent.
    if (!token) return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "no valid token"));
    // A bearer token travels only where it cannot be read on the way.
    if (may_carry_token(state.channel->address()))
      if (auto authorized = authorize_request(context, *token); !authorized) return authorized;
  }
  // All zeros stands for "no repository" and sends neither key; a single non-zero byte sends both.
  bool zero = true;
  for (auto b : state.repository) zero = zero && b == 0;
  if (!zero) {
    // Built with an explicit size because an identifier may contain zero bytes. The "-bin" suffix
    // of the keys is what lets gRPC carry arbitrary bytes.
    const std::string raw(reinterpret_cast<const char*>(state.repository.data()), state.repository.size());
    context.AddMetadata("vossel-partition-bin", raw);
    context.AddMetadata("kvt-repository-id-bin", raw);
  }
  return {};
}

std::expected<void, ::grpc::Status> authorize_request(::grpc::ClientContext& context, const std::string& token) {
  // An empty token is a success without a header, not an error.
  if (token.empty()) return {};
  const std::string value = "Bearer " + token;
  if (!valid_header_value(value))
    return std::unexpected(::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "failed to parse metadata value"));
  context.AddMetadata("authorization", value);
  return {};
}

// Empty means that no token could have gone out, which note_refusal takes as nothing to forget.
std::string token_carried(const std::shared_ptr<AuthorizationContext>& source, const SharedChannel& channel) {
  if (!source || !may_carry_token(channel.address())) return {};
  auto token = source->bearer_token();
  return token ? *token : std::string();
}

asio::awaitable<void> note_refusal(const std::shared_ptr<AuthorizationContext>& source, const std::string& carried,
                                   const TransportError& mapped) {
  // Without a sent token the refusal says nothing about the stored one, so that one is kept.
  if (!source || carried.empty()) co_return;
  if (!mapped.is<error_set::NotAuthenticated>() && !mapped.is<error_set::NotAuthorized>()) co_return;
  // Passing the sent token lets the context ignore a late refusal when a refresh has already put
  // another token in its place.
  auto refusing = source->refused(carried);  // named: g++ 12 and temporaries of co_await
  co_await std::move(refusing);
}

namespace {

// Takes `handle` as the state's channel, and as its shared state's. Each lock
// is taken alone: an attempt on the shared state holds no lock of a per-call
// one.
asio::awaitable<TransportResult<void>> take_channel(ClientState& state,
                                                    const std::shared_ptr<SharedChannel::Handle>& handle) {
  for (ClientState* target : {&state, state.shared}) {
    if (target == nullptr) continue;
    auto guard = co_await target->lock.lock();
    if (!guard) co_return std::unexpected(other_error("call cancelled"));
    target->handle = handle;
  }
  co_return TransportResult<void>{};
}

}  // namespace

// Generation 0 marks the channel as given up; with any other value the state keeps its handle.
asio::awaitable<TransportResult<void>> leave_given_up_channel(ClientState& state) {
  if (state.channel->generation() != 0) co_return TransportResult<void>{};
  auto revived = co_await state.channel->revive();
  if (!revived) co_return std::unexpected(std::move(revived.error()));
  co_return co_await take_channel(state, *revived);
}

asio::awaitable<TransportResult<void>> run_unary_call(ClientState& state, const UnaryCallSteps& steps,
                                                      CallOptions options) {
  // One backoff serves all attempts, so a reconnect does not start the delays over.
  base::RetryState slow_down = slow_down_backoff();
  if (auto left = co_await leave_given_up_channel(state); !left) co_return std::unexpected(std::move(left.error()));
  const std::shared_ptr<AuthorizationContext>& source = options.authorization ? options.authorization
                                                                              : state.authorization;
  std::string carried;
  std::uint32_t attempts = 0;
  while (attempts < 3) {
    ++attempts;
    // Read before sending, so the reconnect below names the generation this attempt began with,
    // not one another call has since produced.
    const std::uint32_t generation = state.channel->generation();
    if (state.before_attempt) {
      auto preparing = state.before_attempt();  // named: g++ 12 and temporaries of co_await
      if (auto prepared = co_await std::move(preparing); !prepared) co_return std::unexpected(std::move(prepared.error()));
    }
    ::grpc::Status status;
    {
      // Held through the resends and their waits, and released at the end of this block:
      // take_channel locks the same state exclusively and would otherwise wait for its own caller.
      auto guard = co_await state.lock.lock_shared();
      if (!guard) co_return std::unexpected(other_error("call cancelled"));
      auto handle = state.handle;
      steps.make_stub(handle->channel);
      bool first_send = true;
      for (;;) {
        // A call cut while it waited to resend ends with its error: any
        // further co_await would throw instead.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
          co_return std::unexpected(other_error("call cancelled"));
        ::grpc::ClientContext context;
        // Before the request layer: an attempt that fails there was made too.
        if (first_send && !options.quiet && base::log_enabled(base::kLogInfo))
          base::emit_vossel_log_message(base::kLogInfo, state.log_target,
                                        options.attempt_line.empty()
                                            ? std::string(options.method) + " attempt " + std::to_string(attempts)
                                            : options.attempt_line);
        first_send = false;
        if (options.stamp || state.authorization) {
          auto layered = options.stamp ? options.stamp(context) : add_request_metadata(context, state);
          if (!layered) {
            status = std::move(layered.error());
            // Nothing was sent, so the call ends here without reporting a refused token. Other
            // layering failures are mapped like a server's status.
            if (status.error_code() == ::grpc::StatusCode::UNAUTHENTICATED)
              co_return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
            break;
          }
          carried = token_carried(source, *state.channel);
        }
        status = co_await await_grpc_status(context, [&](auto done) { steps.start(&context, std::move(done)); });
        // A cut call is no server's answer: it is neither mapped nor resent.
        if (!status.ok() &&
            (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
          co_return std::unexpected(other_error("call cancelled"));
        status = size_refusal_as_out_of_range(std::move(status));
        if (!options.resend_on_slow_down || status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) break;
        // When no further wait is granted, the last RESOURCE_EXHAUSTED goes on to the mapping.
        if (!co_await base::wait_retry_backoff(slow_down)) break;
      }
    }
    if (status.ok()) co_return TransportResult<void>{};
    const RemoteStatus remote = remote_status(status);
    if (options.before_mapping)
      if (auto early = options.before_mapping(remote)) co_return std::unexpected(std::move(*early));
    TransportError mapped = options.map_status ? options.map_status(remote) : map_remote_status_error(remote);
    if (!mapped.is<error_set::Disconnected>()) {
      // Awaited before the error is returned, so a new token has been sought by the time the
      // caller tries again. The refused call itself is not resent.
      co_await note_refusal(source, carried, mapped);
      co_return std::unexpected(std::move(mapped));
    }
    // After UNKNOWN the server may already have applied the request, and a second send could apply
    // it twice. UNAVAILABLE still goes on to another attempt.
    if (!options.idempotent && remote.code == static_cast<int>(::grpc::StatusCode::UNKNOWN))
      co_return std::unexpected(std::move(mapped));
    auto rebuilt = co_await reconnect_grpc_channel(*state.channel, generation);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(other_error("call cancelled"));
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
    if (auto taken = co_await take_channel(state, *rebuilt); !taken) co_return std::unexpected(std::move(taken.error()));
  }
  // Reached after three Disconnected attempts. The third also reconnected, so the next call finds
  // the rebuilt channel in the state.
  co_return std::unexpected(disconnected_error());
}

}  // namespace vossel::grpc
