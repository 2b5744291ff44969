#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "vossel/base/cancel_await.hpp"
#include "channel_handle.hpp"
#include "channel_ready.hpp"
#include "exchange_logging.hpp"
#include "missing_message.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/backoff.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/user_agent.hpp"
#include "vossel/base/version_text.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace vossel::grpc {

namespace {

constexpr std::string_view kChannelTarget = "vossel_transport::grpc";

void log_line(std::uint32_t level, const std::string& text) {
  if (base::log_enabled(level)) base::emit_vossel_log_message(level, kChannelTarget, text);
}

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path& extra_ca_file() {
  static std::filesystem::path p;
  return p;
}
std::chrono::milliseconds g_reconnect_initial{1000};
std::chrono::milliseconds g_reconnect_ceiling{30000};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system's trust store plus the configured extra roots.
std::string root_certificates() {
  static const std::string system = [] {
    for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
      std::error_code ec;
      if (std::filesystem::exists(p, ec)) return read_file(p);
    }
    return std::string();
  }();
  std::filesystem::path extra;
  {
    std::lock_guard lock(settings_mutex());
    extra = extra_ca_file();
  }
  std::string roots = system;
  if (!extra.empty()) roots += "\n" + read_file(extra);
  return roots;
}

TransportError invalid_remote(std::string_view url, std::source_location loc = std::source_location::current()) {
  return other_error("remote " + auth::without_user_info(url) + " is invalid", loc);
}

// `Other` around `cause`, its one frame saying which step of the set-up failed.
TransportError setup_error(std::string cause, std::string_view step,
                           std::source_location loc = std::source_location::current()) {
  return TransportError::wrap(error_set::make_message_error(std::move(cause)), step, loc);
}

struct ChannelSlot {
  storage::AsyncMutex lock;
  std::weak_ptr<SharedChannel> channel;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<ChannelSlot>>& channel_cache() {
  static std::map<std::string, std::shared_ptr<ChannelSlot>> cache;
  return cache;
}

std::shared_ptr<ChannelSlot> slot_of(const std::string& address) {
  std::lock_guard lock(cache_mutex());
  auto& entry = channel_cache()[address];
  if (!entry) entry = std::make_shared<ChannelSlot>();
  return entry;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

TransportResult<ServiceAddress> service_address(std::string_view service_url) {
  auto parsed = auth::parse_url(service_url);
  if (!parsed) return std::unexpected(invalid_remote(service_url));
  if (parsed->host.empty()) return std::unexpected(invalid_remote(service_url));
  ServiceAddress out;
  out.tls = !parsed->scheme.empty() && parsed->scheme.back() == 's';
  out.host = parsed->host;
  if (const char* port = std::getenv("VOSSEL_GRPC_PORT"); port != nullptr) {
    out.port = port;
  } else if (parsed->port) {
    out.port = std::to_string(*parsed->port);
  } else {
    out.port = out.tls ? "443" : "41337";
  }
  out.text = std::string(out.tls ? "https" : "http") + "://" + out.host + ":" + out.port;
  if (!auth::parse_url(out.text)) return std::unexpected(invalid_remote(service_url));
  return out;
}

TransportResult<ServiceAddress> endpoint_address(std::string_view url) {
  auto parsed = auth::parse_url(url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "https" && parsed->scheme != "http"))
    return std::unexpected(invalid_remote(url));
  ServiceAddress out;
  out.tls = parsed->scheme == "https";
  out.host = parsed->host;
  out.port = std::to_string(parsed->effective_port());
  out.text = parsed->scheme + "://" + out.host + ":" + out.port;
  return out;
}

bool may_carry_token(const ServiceAddress& address) { return address.tls || auth::is_loopback_host(address.host); }

std::uint64_t keep_alive_seconds(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view v(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  for (char c : v)
    if (c < '0' || c > '9') return fallback;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return out;
}

int keep_alive_ms(std::uint64_t seconds) {
  // Compared before multiplying: a count of seconds near the top of its range
  // would wrap to a short interval, and pings would flood the server.
  constexpr std::uint64_t kMaxMs = INT32_MAX;
  return seconds > kMaxMs / 1000 ? static_cast<int>(kMaxMs) : static_cast<int>(seconds * 1000);
}

const std::string& grpc_user_agent() { return base::transport_user_agent(); }

void set_grpc_extra_ca_file(std::filesystem::path pem_file) {
  std::lock_guard lock(settings_mutex());
  extra_ca_file() = std::move(pem_file);
}

TransportResult<std::shared_ptr<::grpc::Channel>> make_grpc_channel(const ServiceAddress& address) {
  return make_grpc_channel(address, grpc_user_agent());
}

TransportResult<std::shared_ptr<::grpc::Channel>> make_grpc_channel(const ServiceAddress& address,
                                                                    std::string_view user_agent) {
  // gRPC stays initialised for the rest of the process: when the last of its
  // users went away it shut its callback completion queue down while that
  // queue's thread was still finishing, and a channel made right after (one
  // test after another) met a double free in that queue.
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
  ::grpc::ChannelArguments args;
  const auto interval = keep_alive_seconds("VOSSEL_HTTP2_KEEP_ALIVE_INTERVAL", 30);
  const auto timeout = keep_alive_seconds("VOSSEL_HTTP2_KEEP_ALIVE_TIMEOUT", 20);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, keep_alive_ms(interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, keep_alive_ms(timeout));
  args.SetMaxReceiveMessageSize(-1);
  // Clients that share the channel differ in how large an answer they take:
  // the lock service's lists up to 32 MiB, the admin service gRPC's usual
  // 4 MiB; the others are not limited here.
  args.SetServiceConfigJSON(
      R"({"methodConfig":[)"
      R"({"name":[{"service":"kvt.lock.LockService"}],"maxResponseMessageBytes":"33554432"},)"
      R"({"name":[{"service":"kvt.rpc.AdminService"}],"maxResponseMessageBytes":"4194304"}]})");
  // A private channel per SharedChannel: gRPC would otherwise share one
  // subchannel between channels and a "reconnect" would not make a new one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC sends every address to the proxy named in the environment, this
  // machine's too: a proxy that is down then fails each call to a local
  // server, and a plain connection, which may carry a token because it never
  // leaves the machine, would pass through the proxy in the clear.
  if (auth::is_loopback_host(address.host)) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (!valid_header_value(user_agent))
    return std::unexpected(setup_error("invalid user agent: " + std::string(user_agent),
                                       "setting user agent for " + address.text));
  args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, std::string(user_agent));

  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (address.tls) {
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = root_certificates();
    credentials = ::grpc::SslCredentials(options);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  if (!credentials)
    return std::unexpected(setup_error("no TLS credentials could be made", "configuring TLS for " + address.text));
  // The check comes after the logger, so it sees an answer first and the
  // logger logs the failure it makes of a missing message.
  auto interceptors = exchange_logging_interceptors();
  interceptors.push_back(missing_message_interceptor());
  auto channel = ::grpc::experimental::CreateCustomChannelWithInterceptors(
      address.host + ":" + address.port, credentials, args, std::move(interceptors));
  if (!channel) return std::unexpected(other_error("gRPC client rejected the address " + address.text));
  return channel;
}

asio::awaitable<TransportResult<std::shared_ptr<SharedChannel::Handle>>> connect_grpc_channel(
    const ServiceAddress& address) {
  auto made = make_grpc_channel(address);
  if (!made) co_return std::unexpected(std::move(made).error());
  auto channel = std::move(*made);

  // Ready, or why not: a refused connection or a failed handshake ends the
  // attempt at once instead of letting gRPC retry until the timeout.
  using Failure = std::optional<std::string>;
  std::move_only_function<Failure()> wait = [channel, host = address.host]() -> Failure {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
    auto state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
          !channel->WaitForStateChange(state, deadline)) {
        const bool failed = channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
        return connect_failure_cause(host, failed ? "connection or handshake failed" : "timed out after 5 s");
      }
      state = channel->GetState(true);
    }
    return std::nullopt;
  };
  auto failure = co_await base::net_runtime_handle().spawn_blocking<Failure>(std::move(wait));
  if (!failure)
    co_return std::unexpected(setup_error(failure.error().message, "gRPC connection task to " + address.text));
  if (*failure)
    co_return std::unexpected(
        std::move(disconnected_error()).context("gRPC connection to " + address.text + " failed: " + **failure));
  co_return std::make_shared<SharedChannel::Handle>(SharedChannel::Handle{std::move(channel)});
}

SharedChannel::SharedChannel(ServiceAddress address, std::shared_ptr<Handle> handle)
    : address_(std::move(address)), state_(std::make_unique<State>()) {
  state_->handle = std::move(handle);
}
SharedChannel::~SharedChannel() = default;

std::uint32_t SharedChannel::generation() const { return state_->generation.load(std::memory_order_acquire); }

std::shared_ptr<SharedChannel::Handle> SharedChannel::current() const {
  std::shared_lock lock(state_->handle_lock);
  return state_->handle;
}

void SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds initial,
                                                   std::chrono::milliseconds ceiling) {
  g_reconnect_initial = initial;
  g_reconnect_ceiling = ceiling;
}

asio::awaitable<TransportResult<std::shared_ptr<SharedChannel::Handle>>> SharedChannel::reconnect(
    std::uint32_t seen_generation) {
  auto guard = co_await state_->reconnect_lock.lock();
  if (!guard) co_return std::unexpected(other_error("reconnect cancelled"));
  const std::uint32_t current_generation = generation();
  if (current_generation == 0) co_return std::unexpected(disconnected_error());
  if (seen_generation < current_generation) co_return current();

  base::RetryState backoff{.current_delay_ms = static_cast<std::uint64_t>(g_reconnect_initial.count()),
                           .max_delay_ms = static_cast<std::uint64_t>(g_reconnect_ceiling.count()),
                           .attempt = 0,
                           .max_attempts = 10,
                           .jitter = 0.5f};
  for (std::uint32_t attempt = 1;; ++attempt) {
    log_line(base::kLogWarn,
             "Reconnecting to " + address_.text + " attempt " + std::to_string(attempt) + " / 10");
    const auto started = std::chrono::steady_clock::now();
    auto connected = co_await connect_grpc_channel(address_);
    if (connected) {
      const std::uint32_t next = current_generation + 1;
      const std::uint64_t took_ms = elapsed_ms(started);
      state_->last_generation = next;
      // The new handle before the new generation: a caller that reads the
      // new generation must not start on the old, broken handle, whose
      // failure would set off a second reconnect of a healthy channel.
      {
        std::unique_lock lock(state_->handle_lock);
        state_->handle = *connected;
      }
      state_->generation.store(next, std::memory_order_release);
      log_line(base::kLogInfo, "gRPC reconnection to " + address_.text + " complete in " + std::to_string(took_ms) +
                                   "ms (" + std::to_string(current_generation) + " -> " + std::to_string(next) + ")");
      log_line(base::kLogWarn, "Reconnected to " + address_.text);
      co_return *connected;
    }
    log_line(base::kLogInfo, "Reconnect attempt failed: " + connected.error().display());
    if (!co_await base::wait_retry_backoff(backoff)) {
      log_line(base::kLogInfo, "Reconnect attempts exhausted, giving up");
      state_->generation.store(0, std::memory_order_release);
      co_return std::unexpected(std::move(connected.error()));
    }
    // A cancelled wait reads as a finished one. The channel is not given up:
    // only this caller has gone, and the next one reconnects afresh.
    if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(other_error("reconnect cancelled"));
  }
}

asio::awaitable<TransportResult<std::shared_ptr<SharedChannel::Handle>>> reconnect_grpc_channel(
    SharedChannel& channel, std::uint32_t seen_generation) {
  co_return co_await channel.reconnect(seen_generation);
}

asio::awaitable<TransportResult<std::shared_ptr<SharedChannel::Handle>>> SharedChannel::reconnect_once(
    std::uint32_t seen_generation) {
  auto guard = co_await state_->reconnect_lock.lock();
  if (!guard) co_return std::unexpected(other_error("reconnect cancelled"));
  const std::uint32_t current_generation = generation();
  if (current_generation == 0) co_return std::unexpected(disconnected_error());
  if (seen_generation < current_generation) co_return current();
  auto connected = co_await connect_grpc_channel(address_);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  const std::uint32_t next = current_generation + 1;
  state_->last_generation = next;
  {
    std::unique_lock lock(state_->handle_lock);
    state_->handle = *connected;
  }
  state_->generation.store(next, std::memory_order_release);
  log_line(base::kLogInfo, "Rebuilt the channel to " + address_.text + " (" + std::to_string(current_generation) +
                               " -> " + std::to_string(next) + ")");
  co_return *connected;
}

asio::awaitable<TransportResult<std::shared_ptr<SharedChannel::Handle>>> SharedChannel::revive() {
  if (generation() != 0) co_return current();
  // A private channel stays out of the cache and connects alone.
  std::shared_ptr<ChannelSlot> slot = state_->cached ? slot_of(address_.text) : std::make_shared<ChannelSlot>();
  auto slot_guard = co_await slot->lock.lock();
  if (!slot_guard) co_return std::unexpected(other_error("channel set-up cancelled"));
  // The address's live channel when there is one: its clients and this
  // channel's share one connection.
  auto existing = slot->channel.lock();
  const bool live = existing && existing.get() != this && existing->generation() != 0;
  std::shared_ptr<Handle> handle;
  if (live) {
    handle = existing->current();
  } else {
    log_line(base::kLogInfo, "gRPC connecting: " + address_.text);
    auto connected = co_await connect_grpc_channel(address_);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    handle = std::move(*connected);
  }
  auto guard = co_await state_->reconnect_lock.lock();
  if (!guard) co_return std::unexpected(other_error("reconnect cancelled"));
  if (generation() != 0) co_return current();
  const std::uint32_t next = state_->last_generation + 1;
  state_->last_generation = next;
  {
    std::unique_lock lock(state_->handle_lock);
    state_->handle = handle;
  }
  state_->generation.store(next, std::memory_order_release);
  if (!live) slot->channel = weak_from_this();
  log_line(base::kLogWarn, "Revived the channel to " + address_.text + " (0 -> " + std::to_string(next) + ")");
  co_return handle;
}

asio::awaitable<TransportResult<std::shared_ptr<SharedChannel>>> get_or_connect_channel(std::string_view service_url,
                                                                                         bool shared) {
  auto address = service_address(service_url);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto connect = [&]() -> asio::awaitable<TransportResult<std::shared_ptr<SharedChannel>>> {
    log_line(base::kLogInfo, "gRPC connecting: " + address->text);
    const auto started = std::chrono::steady_clock::now();
    auto handle = co_await connect_grpc_channel(*address);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    log_line(base::kLogInfo,
             "gRPC connected in " + std::to_string(elapsed_ms(started)) + "ms: " + address->text);
    co_return std::make_shared<SharedChannel>(*address, std::move(*handle));
  };
  if (!shared) co_return co_await connect();

  auto slot = slot_of(address->text);
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return std::unexpected(other_error("channel set-up cancelled"));
  if (auto existing = slot->channel.lock(); existing && existing->generation() != 0) co_return existing;
  auto fresh = co_await connect();
  if (fresh) {
    (*fresh)->state_->cached = true;
    slot->channel = *fresh;
  }
  co_return fresh;
}

}  // namespace vossel::grpc
