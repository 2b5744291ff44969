#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "request_auth.hpp"
#include "vossel/auth/async.hpp"
#include "vossel/auth/sign_in.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/grpc/kvt_auth_connector.hpp"
#include "vossel/remote/connect_checks.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/auth.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::auth {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;

constexpr std::uint32_t kSignInService = 2;
constexpr std::uint32_t kLookupService = 3;

std::string host_of(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  return vossel::auth::url_host(text);
}

// Until when a stored record keeps its identity signed in: its token's
// expiry, or, while it holds a refresh token that has not run out, that
// refresh token's (0: no end). The token store renews such a token when it is
// next asked for it; reported as expired, the identity would count as not
// held and the person would be asked to sign in again.
std::uint64_t signed_in_until(const vossel::auth::StoredIdentity& stored) {
  if (stored.expiry_ms == 0 || !stored.record.refresh_token) return stored.expiry_ms;
  if (stored.record.refresh_expires <= 0) return 0;
  return std::max(stored.expiry_ms, static_cast<std::uint64_t>(stored.record.refresh_expires));
}

asio::awaitable<Outcome> emit_identities() {
  // The token store's locks block: off the runtime's workers.
  std::move_only_function<std::vector<vossel::auth::StoredIdentity>()> list = [] {
    return vossel::auth::open_token_store(false);
  };
  const base::RuntimeHandle runtime = base::current_or_main_runtime_handle();
  auto listed = co_await runtime.spawn_blocking<std::vector<vossel::auth::StoredIdentity>>(std::move(list));
  if (!listed) co_return detail::not_available("reading the token store: " + listed.error().message);
  for (auto& stored : *listed) {
    VosselRemoteIdentityEvent event;
    event.identity = stored.record.user_id;
    event.remotes.push_back(stored.server);
    for (auto& domain : stored.record.acceptable_root_domains) event.remotes.push_back(domain);
    event.expiry_ms = signed_in_until(stored);
    event.server = stored.server;
    event.repository = stored.repository;
    vossel::storage::emit_engine_event(VosselEvent{kRemoteIdentityEventKind, std::any(std::move(event))});
  }
  co_return Outcome{};
}

Outcome sign_in_failure(const vossel::auth::TransportError& error) {
  const vossel::auth::SignInOutcome outcome = vossel::auth::sign_in_outcome(error);
  Outcome out;
  out.status = outcome.code == 0 ? -1 : outcome.code;
  out.message = outcome.message;
  for (const auto& frame : outcome.trace)
    out.trace.push_back(VosselTraceFrame{frame.file, frame.line, frame.column, frame.context});
  return out;
}

void send_sign_in_event(const std::shared_ptr<storage::ExecutionContext>& context, VosselEvent event) {
  if (context) storage::send_engine_event_if_admitted(*context, std::move(event), std::nullopt);
}

}  // namespace

namespace {

constexpr const char* kLoginTarget = "vossel_revision::auth::login";

asio::awaitable<Outcome> sign_in_body(std::string remote, VosselAuthMode mode) {
  VOSSEL_LOG(base::kLogDebug, kLoginTarget, "Interactive login with remote " + remote);
  const std::string address = remote.find("://") == std::string::npos ? "vossels://" + remote : remote;
  // Failures before the login are the sign-in's own: they get its codes (an
  // engine error 80, a missing token 18), not those of a plain engine call.
  // A malformed address is the caller's, not the server's: its own context.
  if (auto parsed = grpc::service_address(address); !parsed)
    co_return sign_in_failure(std::move(parsed).error().context("parsing remote URL"));
  auto client = co_await grpc::connect_environment_client(address);
  if (!client) co_return sign_in_failure(std::move(client).error().context("fetching environment"));
  auto environment = co_await grpc::grpc_environment_get(**client);
  if (!environment) co_return sign_in_failure(std::move(environment).error().context("getting environment config"));
  VOSSEL_LOG(base::kLogDebug, kLoginTarget, "Server environment config: " + grpc::debug_form(*environment));
  const std::string auth_url = environment->endpoint.auth_url.value_or("");
  auto path = remote::select_authentication_path(static_cast<remote::AuthMode>(mode), *environment);
  // An authentication URL that does not parse is no refusal of the mode: its
  // flows fail with the reason when the sign-in uses them.
  if (!path && mode != VosselAuthMode::Oidc && !auth_url.empty() && !vossel::auth::parse_url(auth_url))
    path = remote::AuthenticationPath{remote::AuthenticationPath::Kind::Grpc, auth_url};
  // The refusal already carries its context; its frames go on with it.
  if (!path) co_return sign_in_failure(std::move(path).error());
  if (path->kind == remote::AuthenticationPath::Kind::None)
    co_return sign_in_failure(error_set::TransportError::internal("No authentication configured on server")
                                  .context("selecting the authentication path"));
  VOSSEL_LOG(base::kLogDebug, kLoginTarget,
             std::string("Login over the ") + (path->kind == remote::AuthenticationPath::Kind::Oidc ? "Oidc" : "Grpc") +
                 " path");
  vossel::auth::SignInRequest request;
  if (path->kind == remote::AuthenticationPath::Kind::Oidc) {
    request.settings = detail::identity_provider_settings(*environment->oidc);
  } else {
    grpc::install_grpc_kvt_auth_connector();
    request.settings = detail::auth_settings_of(auth_url);
  }
  request.host = vossel::auth::url_host(address);
  // The program forwards the address to the user ("vossel-login-url").
  request.no_browser = true;
  request.open_browser = nullptr;
  request.cancel = vossel::repository::current_call_cancellation();
  // The sign-in runs as this call's own task: its events and log lines are
  // the call's; the context is taken once for the events sent after it.
  auto context = storage::try_current_execution_context();
  request.on_event = [context](const vossel::auth::SignInEvent& event) {
    if (event.kind == vossel::auth::SignInEvent::Kind::VerificationAddress) {
      send_sign_in_event(context, VosselEvent{kSignInAddressEventKind,
                                              std::any(VosselSignInAddressEvent{event.verification_uri, event.user_code})});
    } else {
      send_sign_in_event(context, VosselEvent{kSignInPendingEventKind,
                                              std::any(VosselSignInPendingEvent{
                                                  static_cast<std::uint64_t>(event.elapsed.count()),
                                                  static_cast<std::uint64_t>(event.interval.count()),
                                                  static_cast<std::uint64_t>(event.remaining.count())})});
    }
  };
  auto signing = vossel::auth::co_login_to_remote(std::move(request));
  auto ran = co_await std::move(signing);
  if (!ran) co_return sign_in_failure(ran.error());
  detail::note_credentials_replaced();
  send_sign_in_event(context,
                     VosselEvent{kSignInIdentityEventKind, std::any(VosselSignInIdentityEvent{ran->user, ran->display})});
  co_return Outcome{};
}

}  // namespace

VosselCall lookup_remote_identities(VosselGlobals globals, std::uint8_t flag,
                                    std::optional<VosselEventCallback> callback) {
  CallPlan plan{"lookup_remote_identities", kLookupService, detail::Road::RepositoryLess, true, false,
                std::any(flag), "{ flag: " + std::to_string(flag) + " }"};
  globals.path.clear();  // the lookup addresses no repository
  plan.reads_path = false;
  detail::CallBody body = [](fs::path) -> asio::awaitable<Outcome> { co_return co_await emit_identities(); };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall sign_in_to_remote(VosselGlobals globals, std::string remote, std::optional<VosselEventCallback> callback) {
  CallPlan plan{"sign_in_to_remote", kSignInService, detail::Road::RepositoryLess, true, false, std::any(remote),
                "{ remote: " + detail::quoted_lossy(remote) + " }"};
  globals.path.clear();
  plan.reads_path = false;
  const VosselAuthMode mode = globals.auth_mode;
  detail::CallBody body = [remote, mode](fs::path) -> asio::awaitable<Outcome> {
    auto signing = sign_in_body(remote, mode);
    co_return co_await std::move(signing);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

std::expected<bool, std::string> remote_offers_sign_in(std::string_view remote) {
  const std::string address(remote.find("://") == std::string_view::npos ? "vossels://" + std::string(remote) : remote);
  // The failure names its step: the caller logs it as the reason the server
  // could not be asked.
  auto ask = [](std::string address) -> asio::awaitable<std::expected<bool, std::string>> {
    if (auto parsed = grpc::service_address(address); !parsed)
      co_return std::unexpected("parsing remote url: " + parsed.error().display());
    auto client = co_await grpc::connect_environment_client(address);
    if (!client) co_return std::unexpected("fetching environment: " + client.error().display());
    auto environment = co_await grpc::grpc_environment_get(**client);
    if (!environment) co_return std::unexpected("getting environment config: " + environment.error().display());
    co_return !environment->endpoint.auth_url.value_or("").empty() || environment->oidc.has_value();
  };
  auto asked = base::main_runtime_handle().block_on(ask(address));
  if (!asked) return std::unexpected(asked.error().message);
  return *asked;
}

bool remote_name_serves(std::string_view name, std::string_view remote) {
  const std::string host = host_of(remote);
  const std::string served = host_of(name);
  if (host.empty() || served.empty() || served == ".") return false;
  return vossel::auth::host_in_domains(host, {served});
}

std::optional<std::string> pick_identity_for_remote(const std::vector<VosselEvent>& events, std::string_view remote,
                                                    std::uint64_t now_ms) {
  for (const auto& event : events) {
    const auto* record = event.kind == kRemoteIdentityEventKind ? event.payload_as<VosselRemoteIdentityEvent>() : nullptr;
    if (record == nullptr || record->flag != 0) continue;
    if (record->expiry_ms != 0 && record->expiry_ms <= now_ms) continue;
    for (const auto& name : record->remotes)
      if (!name.empty() && remote_name_serves(name, remote)) return record->identity;
  }
  return std::nullopt;
}

std::optional<std::string> current_identity_for_remote(const VosselGlobals& globals, std::string_view remote,
                                                       std::uint8_t flag) {
  EventLog log;
  VosselCall call = lookup_remote_identities(globals, flag, log.callback());
  if (call.wait() != 0) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return pick_identity_for_remote(log.take(), remote, static_cast<std::uint64_t>(now));
}

}  // namespace vossel::client::auth
