#pragma once
// gRPC channels of the engine: a service URL becomes an address
// ("https://host:port" with TLS, "http://host:port" without), one HTTP/2
// channel per address is shared by every client on it, and a broken channel
// is rebuilt under a generation counter so that callers who saw the same
// broken generation share one reconnect.
//
// Lock order: the process's channel cache mutex, then a slot's lock, then a
// channel's reconnect mutex; the current handle sits behind its own
// synchronous lock held only to copy or replace it.
//
// A channel given up (generation 0) is never handed out again, but a client
// that keeps it across calls revives it on its next call (see revive), so a
// kept client does not fail for good once its server is back.
//
// Every exchange on a channel is logged (request, then response head or
// failure), and a unary call that ends OK without a response message fails
// with INTERNAL "Missing response message.".

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/grpc/transport_error.hpp"

namespace vossel::grpc {

struct ServiceAddress {
  std::string text;  // "{scheme}://{host}:{port}", the channel cache key
  std::string host;
  std::string port;
  bool tls = false;  // the URL's scheme ends in "s"
};

// Builds the address of `service_url`: TLS exactly when the scheme ends in
// "s"; port from VOSSEL_GRPC_PORT, else the URL's, else 443 with TLS and 41337
// without. Fails with "Other" "remote {url} is invalid" for a URL that does not
// parse or has no host.
TransportResult<ServiceAddress> service_address(std::string_view service_url);

// The address of an "https" or "http" endpoint that is not the server's own
// gRPC service (the authentication service): TLS exactly for "https"; the
// URL's port, else 443 or 80. VOSSEL_GRPC_PORT names the server's port and
// has no say here. The same failure as `service_address`, also for any other
// scheme.
TransportResult<ServiceAddress> endpoint_address(std::string_view url);

// True when a bearer token may travel to `address`: over TLS, or in the clear
// only to a loopback host (127.0.0.0/8, ::1, localhost).
bool may_carry_token(const ServiceAddress& address);

// Whole seconds from the environment variable `name`: an optional "+" and
// decimal digits; anything else (unset, empty, negative, overflowing) gives
// `fallback`.
std::uint64_t keep_alive_seconds(const char* name, std::uint64_t fallback);

// VOSSEL_USER_AGENT, else VOSSEL_USER_AGENT_PRODUCT (default
// "vossel-transport") "/" the engine version; computed once per process.
const std::string& grpc_user_agent();

// Extra trusted roots for TLS channels, added to the system's trust store
// (the tests' CA). An empty path removes them. Applies to channels connected
// afterwards.
void set_grpc_extra_ca_file(std::filesystem::path pem_file);

class SharedChannel;
class AuthorizationContext;
struct AuthorizationKey;
struct Authorization;

// One connection attempt: settings from the address (keep-alive from
// VOSSEL_HTTP2_KEEP_ALIVE_INTERVAL/_TIMEOUT, 30 s and 20 s by default; the
// user agent; TLS with the trust store for https) and a 5-second connect
// timeout. A failed connection gives Disconnected with the context "gRPC
// connection to {address} failed: {cause}". Runs on the network runtime.
asio::awaitable<TransportResult<std::shared_ptr<SharedChannel>>> get_or_connect_channel(std::string_view service_url,
                                                                                         bool shared = true);

// The channel shared by the clients of one address. Thread-safe.
class SharedChannel : public std::enable_shared_from_this<SharedChannel> {
 public:
  struct Handle;  // the transport's own view of the live channel

  SharedChannel(ServiceAddress address, std::shared_ptr<Handle> handle);
  ~SharedChannel();
  SharedChannel(const SharedChannel&) = delete;
  SharedChannel& operator=(const SharedChannel&) = delete;

  const ServiceAddress& address() const { return address_; }
  // 1 after the first connect, +1 per reconnect, 0 once reconnecting was
  // given up (the cache never hands such a channel out; see revive).
  std::uint32_t generation() const;
  std::shared_ptr<Handle> current() const;

  // Rebuilds the channel after a call saw `seen_generation` fail with
  // Disconnected. Serialised per channel; a caller whose generation is older
  // than the current one gets the current channel without a connect. Up to 11
  // attempts with back-off (1 s doubling to 30 s); when all fail, the channel
  // is marked dead and the last error is returned. A back-off cancelled
  // through the caller's cancellation slot ends with "reconnect cancelled"
  // and leaves the channel as it was.
  asio::awaitable<TransportResult<std::shared_ptr<Handle>>> reconnect(std::uint32_t seen_generation);

  // One connection attempt, no back-off, for a caller with retries of its
  // own (the notification stream, a unary storage call answered as
  // overloaded) whose channel sits in gRPC's own reconnect
  // back-off, where every new call fails at once even after the server is
  // back. Serialised with reconnect; a caller whose generation is older
  // gets the current channel; a failed attempt leaves the channel as it was
  // (not given up) and returns that attempt's error.
  asio::awaitable<TransportResult<std::shared_ptr<Handle>>> reconnect_once(std::uint32_t seen_generation);

  // A channel given up stays with the clients that hold it; when one of them
  // calls again it takes the live connection of its address, or connects
  // once (no back-off) and is the address's channel again. On success the
  // channel is live under a generation newer than any it had; a live channel
  // is left as it is. A private channel (not from the cache) connects alone.
  // Fails with that attempt's error. Must be held by a shared_ptr.
  asio::awaitable<TransportResult<std::shared_ptr<Handle>>> revive();

  // Shortens the reconnect back-off for tests (initial delay, ceiling); the
  // number of attempts stays.
  static void set_reconnect_delays_for_tests(std::chrono::milliseconds initial, std::chrono::milliseconds ceiling);

 private:
  friend asio::awaitable<TransportResult<std::shared_ptr<SharedChannel>>> get_or_connect_channel(std::string_view,
                                                                                                bool);
  friend asio::awaitable<TransportResult<std::shared_ptr<AuthorizationContext>>> get_or_create_authorization(
      const std::shared_ptr<SharedChannel>&, const AuthorizationKey&,
      std::function<asio::awaitable<TransportResult<Authorization>>()>,
      std::function<asio::awaitable<void>(std::string)>);
  struct State;
  ServiceAddress address_;
  std::unique_ptr<State> state_;
};

// `channel.reconnect(seen_generation)`: what a call that failed with
// Disconnected on `seen_generation` runs.
asio::awaitable<TransportResult<std::shared_ptr<SharedChannel::Handle>>> reconnect_grpc_channel(
    SharedChannel& channel, std::uint32_t seen_generation);

}  // namespace vossel::grpc
