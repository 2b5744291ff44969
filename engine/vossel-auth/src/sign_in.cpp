#include "vossel/auth/sign_in.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tw2/child_state/clean_child.hpp"
#include "tw2/child_state/program_on_path.hpp"
#include "vossel/auth/async.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/request_task.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/random_bytes.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

extern char** environ;

namespace vossel::auth {
namespace {

constexpr const char* kLoginTarget = "vossel_revision::auth::login";
constexpr const char* kSignInRelayTarget = "vossel_revision::relay";
constexpr const char* kJwtTarget = "vossel_credential::jwt";

std::string random_uuid() {
  std::array<std::uint8_t, 16> b{};
  base::fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = error_set::to_lower_hex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The signed-in identity as the store now yields it for the server: its
// user name and the text to show (the token's display name, else its
// preferred user name, else the user name).
TransportResult<SignedInIdentity> read_back_identity(const SignInRequest& r, const std::string& user_id) {
  VOSSEL_LOG(base::kLogDebug, kJwtTarget, "Get user " + user_id + " info from " + r.host);
  auto token = load_user_token(r.host, r.settings.auth_url, user_id);
  if (!token && !token.error().is<error_set::TokenNotFound>())
    return std::unexpected(from_engine_error(std::move(token).error()));
  std::optional<TokenClaims> claims;
  if (token)
    if (auto read = read_token_claims(*token)) claims = std::move(*read);
  if (!claims) return std::unexpected(transport_message("Unable to load user info"));
  SignedInIdentity who{claims->identity, claims->identity};
  if (!claims->display_name.empty()) who.display = claims->display_name;
  else if (!claims->user_name.empty()) who.display = claims->user_name;
  return who;
}

TransportResult<SignedInIdentity> store_granted(const SignInRequest& r, const GrantedToken& granted) {
  auto claims = decode_jwt_claims(granted.access_token);
  if (!claims)
    return std::unexpected(
        transport_message("OIDC access token is not a JWT carrying the standard claims").context("decoding token"));
  if (auto ok = check_token_domains(*claims, r.host); !ok)
    return std::unexpected(std::move(ok).error().context("verifying JWT usage for remote"));
  VOSSEL_LOG(base::kLogDebug, kLoginTarget, "Auth successful");
  auto record = build_identity_record(token_root_domains(*claims), r.settings.auth_url, granted.user_id,
                                      granted.access_token);
  if (!record) return std::unexpected(from_engine_error(std::move(record).error()).context("storing user token"));
  // The refresh token goes with the record: without it the stored sign-in
  // could never be renewed.
  if (granted.refresh_token) {
    auto key = token_encryption_key();
    auto sealed = key ? seal_token(*key, *granted.refresh_token) : StoreResult<std::string>(std::unexpected(key.error()));
    if (!sealed) return std::unexpected(from_engine_error(std::move(sealed).error()).context("storing user token"));
    record->refresh_token = std::move(*sealed);
    record->refresh_expires = granted.refresh_expiry_ms;
  }
  record->scope = granted.scope;
  if (auto stored = refresh_and_store_user_token(std::move(*record), r.settings.auth_url, granted.user_id, true); !stored)
    return std::unexpected(from_engine_error(std::move(stored).error()).context("storing user token"));
  return read_back_identity(r, granted.user_id);
}

}  // namespace

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> t_flow_call_deadline;
}  // namespace

std::optional<std::chrono::steady_clock::time_point> flow_call_deadline() { return t_flow_call_deadline; }

FlowCallDeadline::FlowCallDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_(std::exchange(t_flow_call_deadline, deadline)) {}
FlowCallDeadline::~FlowCallDeadline() { t_flow_call_deadline = previous_; }

TransportError from_engine_error(error_set::VosselErrorKind error) {
  if (const auto* internal = error.get_if<error_set::Internal>()) {
    auto carried = std::make_shared<const EngineErrorSource>(internal->display(), internal->inner.debug_value(),
                                                             internal->inner.source);
    return TransportError(error_set::Traced<error_set::Internal>{error_set::Internal{std::move(carried)},
                                                                 std::move(error.trace())});
  }
  return TransportError(std::move(error));
}

std::optional<std::string> carried_engine_error_text(const TransportError& error) {
  const error_set::DynError* source = error.source();
  if (source == nullptr) return std::nullopt;
  if (const auto* engine = dynamic_cast<const EngineErrorSource*>(source)) return engine->display();
  // An engine kind the transport error does not name, erased on the way in.
  if (const auto kind = source->kind(); kind && *kind != error_set::KindId::TokenNotFound) return source->display();
  return std::nullopt;
}

std::optional<std::string> login_url_refusal(std::string_view url) {
  const auto parsed = parse_url(url);
  if (parsed && parsed->scheme == "https" && !parsed->host.empty()) return std::nullopt;
  if (parsed && is_loopback_http_url(*parsed)) return std::nullopt;
  std::string scheme;
  if (parsed) scheme = parsed->scheme;
  else if (const auto colon = url.find(':'); colon != std::string_view::npos) scheme = url.substr(0, colon);
  if (parsed && parsed->scheme == "http")
    return "Refusing to open a login URL with the scheme \"http\" to a host that is not a loopback address";
  return "Refusing to open a login URL with the scheme \"" + scheme + "\": only https, or http to a loopback address, is opened";
}

std::expected<void, std::string> open_with_system_launcher(const std::string& url) {
  if (url.empty() || url.front() == '-')
    return std::unexpected(std::string("Refusing to open an empty login URL or one beginning with \"-\""));
  if (auto refused = login_url_refusal(url)) return std::unexpected(std::move(*refused));
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  // The browser it starts outlives this process: it keeps the standard
  // streams only (no lock or socket of ours stays open in it), and gets no
  // blocked signal nor the ignored SIGPIPE of the window toolkit.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  tw2::child_state::set_clean_child(actions, attr);
  const auto launcher = tw2::child_state::program_on_path(program);
  pid_t pid = -1;
  const int failed = launcher ? ::posix_spawn(&pid, launcher->c_str(), &actions, &attr, argv, environ) : 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!launcher) return std::unexpected("Launcher " + program + " was not found on PATH");
  if (failed != 0) return std::unexpected("Launcher " + program + " could not be started: " + std::strerror(failed));
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited != pid) return std::unexpected("Launcher " + program + " could not be waited for: " + std::strerror(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string how = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                            : "signal: " + std::to_string(WTERMSIG(status));
  return std::unexpected("Launcher " + program + " failed with " + how);
}

namespace {

TransportError expired() { return transport_message("Login session expired before it was approved"); }
TransportError cancelled() { return transport_message("Login was cancelled"); }

TransportError task_ended(const std::string& what, const std::string& why) {
  return transport_message("the sign-in's " + what + " task ended without a result: " + why);
}

// The pause between polls: the caller's own wait (tests) as a task, else a
// timer of the calling coroutine's executor; neither holds a runtime thread.
// False when the call was cancelled.
asio::awaitable<bool> pause(const SignInRequest& r, std::chrono::seconds interval) {
  if (r.cancel.is_cancelled()) co_return false;
  if (r.wait) {
    std::move_only_function<bool()> waiting = [wait = r.wait, interval] {
      wait(interval);
      return true;
    };
    auto waiting_task = co_run_request_task<bool>(std::move(waiting));
    auto waited = co_await std::move(waiting_task);
    (void)waited;
    co_return !r.cancel.is_cancelled();
  }
  auto sleeping = base::sleep_for(interval, r.cancel);
  co_return co_await std::move(sleeping);
}

}  // namespace

asio::awaitable<TransportResult<SignedInIdentity>> co_login_to_remote(SignInRequest r) {
  if (!r.settings.flows) co_return std::unexpected(transport_message("No authentication configured on server"));
  VOSSEL_LOG(base::kLogDebug, kLoginTarget,
             "Login on web with auth " + r.settings.auth_url + " no_browser " + (r.no_browser ? "true" : "false"));
  const std::string client_state = random_uuid();
  VOSSEL_LOG(base::kLogDebug, kLoginTarget, "ClientState " + client_state);
  VOSSEL_LOG(base::kLogDebug, kLoginTarget, "Authenticating using " + r.settings.auth_url);
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<OidcFlows> flows = r.settings.flows;
  const std::string auth_url = r.settings.auth_url;
  using Started = TransportResult<DeviceAuthorization>;
  std::move_only_function<Started()> opening = [flows, auth_url, client_state] {
    return flows->start_device_authorization(auth_url, client_state);
  };
  auto opening_task = co_run_request_task<Started>(std::move(opening));
  auto opened = co_await std::move(opening_task);
  if (!opened) co_return std::unexpected(task_ended("login session", opened.error()).context("starting auth session"));
  Started session = std::move(*opened);
  if (!session) co_return std::unexpected(std::move(session).error().context("starting auth session"));
  VOSSEL_LOG(base::kLogDebug, kLoginTarget,
             "Login session opened, valid for " + std::to_string(session->expires_in_seconds) + "s");
  if (!r.no_browser) {
    if (auto refused = login_url_refusal(session->verification_uri))
      co_return std::unexpected(transport_message(std::move(*refused)).context("opening authentication URL"));
    if (!r.open_browser)
      co_return std::unexpected(transport_message("no URL launcher is set").context("opening authentication URL"));
    using Launched = std::expected<void, std::string>;
    std::move_only_function<Launched()> launching = [open = r.open_browser, url = session->verification_uri] {
      return open(url);
    };
    auto launching_task = co_run_request_task<Launched>(std::move(launching));
    auto ran = co_await std::move(launching_task);
    if (!ran)
      co_return std::unexpected(task_ended("URL launcher", ran.error()).context("opening authentication URL"));
    if (!*ran)
      co_return std::unexpected(transport_message(std::move(*ran).error()).context("opening authentication URL"));
  }
  if ((r.no_browser || !session->user_code.empty()) && r.on_event)
    r.on_event(SignInEvent{SignInEvent::Kind::VerificationAddress, session->verification_uri, session->user_code, {}, {}, {}});
  constexpr std::uint64_t kLongestLifetime = 100ull * 365 * 24 * 3600;
  if (session->expires_in_seconds > kLongestLifetime)
    co_return std::unexpected(transport_message("Login session lifetime is out of range"));
  const auto deadline = start + std::chrono::seconds(session->expires_in_seconds);
  // The server's interval is held just past the longest lifetime: any longer
  // one ends the login at the first wait all the same, and a larger count
  // would wrap as seconds or as the clock's nanoseconds and poll without
  // pause (or sleep past the deadline) instead.
  std::chrono::seconds interval(std::clamp<std::uint64_t>(session->interval_seconds, 1, kLongestLifetime + 1));
  const std::string device_code = session->device_code;
  using Polled = TransportResult<DeviceTokenPoll>;
  for (;;) {
    if (r.cancel.is_cancelled()) co_return std::unexpected(cancelled());
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(expired());
    std::move_only_function<Polled()> polling = [flows, auth_url, client_state, device_code, deadline] {
      FlowCallDeadline cut_off(deadline);
      return flows->poll_device_token(auth_url, client_state, device_code);
    };
    auto polling_task = co_run_request_task<Polled>(std::move(polling));
    auto ran = co_await std::move(polling_task);
    if (!ran) co_return std::unexpected(task_ended("poll", ran.error()).context("polling auth session"));
    Polled poll = std::move(*ran);
    // A poll cut off by the session's end: the deadline comes first.
    if (!poll && std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(expired());
    if (!poll) co_return std::unexpected(std::move(poll).error().context("polling auth session"));
    if (auto* granted = std::get_if<GrantedToken>(&*poll)) {
      // Sealing and the store's locks block: a task of their own.
      using Stored = TransportResult<SignedInIdentity>;
      std::move_only_function<Stored()> storing = [r, token = std::move(*granted)] { return store_granted(r, token); };
      auto storing_task = co_run_request_task<Stored>(std::move(storing));
      auto stored = co_await std::move(storing_task);
      if (!stored) co_return std::unexpected(task_ended("token store", stored.error()).context("storing user token"));
      co_return std::move(*stored);
    }
    if (std::holds_alternative<DeviceSlowDown>(*poll)) {
      interval += std::chrono::seconds(5);
      VOSSEL_LOG(base::kLogDebug, kLoginTarget,
                 "Auth service asked to slow down. Polling every " + std::to_string(interval.count()) + "s");
    }
    // Pending or slow down: a next poll that could not come before the end
    // fails now, without announcing a wait that would never be kept.
    const auto now = std::chrono::steady_clock::now();
    if (interval >= deadline - now) co_return std::unexpected(expired());
    if (r.on_event)
      r.on_event(SignInEvent{SignInEvent::Kind::Pending, {}, {},
                             std::chrono::duration_cast<std::chrono::seconds>(now - start), interval,
                             std::chrono::duration_cast<std::chrono::seconds>(deadline - now)});
    auto pausing = pause(r, interval);
    if (!co_await std::move(pausing)) co_return std::unexpected(cancelled());
  }
}

TransportResult<SignedInIdentity> login_to_remote(const SignInRequest& r) {
  auto ran = base::main_runtime_handle().block_on(co_login_to_remote(r));
  if (!ran) return std::unexpected(task_ended("sign-in", ran.error().message));
  return std::move(*ran);
}

SignInOutcome sign_in_outcome(const TransportError& error) {
  SignInOutcome out;
  error_set::LoginError login = TransportError(error);
  out.code = login.code();
  out.message = login.display();
  if (const auto* source = login.source(); source && source->kind() == error_set::KindId::TokenNotFound) {
    out.code = 18;
    out.message = error_set::TokenNotFound{}.display();
  } else if (auto engine_text = carried_engine_error_text(error)) {
    out.code = 80;
    out.message = std::move(*engine_text);
  }
  for (const auto& frame : login.trace().locations)
    out.trace.push_back(OutcomeFrame{frame.file, frame.line, frame.column, frame.context ? *frame.context : ""});
  return out;
}

asio::awaitable<SignInOutcome> co_sign_in_entry(SignInRequest request) {
  auto signing = co_login_to_remote(std::move(request));
  auto result = co_await std::move(signing);
  if (result) co_return SignInOutcome{};
  SignInOutcome outcome = sign_in_outcome(result.error());
  // The relay step of every engine call: a failed outcome's message is logged
  // as it is handed back.
  VOSSEL_LOG(base::kLogInfo, kSignInRelayTarget, outcome.message);
  co_return outcome;
}

SignInOutcome sign_in_entry(const SignInRequest& request) {
  auto ran = base::main_runtime_handle().block_on(co_sign_in_entry(request));
  if (!ran) return sign_in_outcome(task_ended("sign-in", ran.error().message));
  return std::move(*ran);
}

}  // namespace vossel::auth
