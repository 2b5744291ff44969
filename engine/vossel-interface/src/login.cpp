#include "vossel/interface/login.hpp"

#include <limits>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/random_bytes.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::interface {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void login_log(std::uint32_t level, const std::string& text, const char* target = kLoginLogTarget) {
  VOSSEL_LOG(level, target, text);
}

LoginError login_failure(std::string text, std::source_location loc = std::source_location::current()) {
  return LoginError::internal(std::move(text), loc);
}

std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::uint64_t whole_seconds(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string new_random_uuid() {
  std::array<std::uint8_t, 16> b{};
  base::fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = static_cast<char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]);
    if (x != b[i]) return false;
  }
  return true;
}

// A stored identity is usable when its token has not expired, or when its
// refresh token has not (none without expiry counts as valid).
enum class Usability { Usable, NeedsRefresh, Unusable };
Usability usability_of(const StoredIdentity& stored, std::int64_t now_ms) {
  if (stored.identity.expires_ms > now_ms) return Usability::Usable;
  if (!stored.refresh_expires_ms) return Usability::Unusable;
  if (!*stored.refresh_expires_ms || **stored.refresh_expires_ms > now_ms) return Usability::NeedsRefresh;
  return Usability::Unusable;
}

asio::awaitable<LoginResult<std::optional<Identity>>> read_back_identity(LoginBackend& backend,
                                                                         const LoginRequest& request,
                                                                         const std::string& name) {
  login_log(base::kLogDebug, "Get user " + name + " info from " + request.host, "vossel_credential::jwt");
  auto stored = co_await backend.read_identity(request.remote, name);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::optional<Identity>{};
  co_return std::optional<Identity>((*stored)->identity);
}

}  // namespace

std::string_view auth_mode_name(AuthMode mode) {
  switch (mode) {
    case AuthMode::Grpc: return "grpc";
    case AuthMode::Oidc: return "oidc";
    case AuthMode::Auto: break;
  }
  return "auto";
}

std::string_view auth_path_name(AuthPath path) { return path == AuthPath::Oidc ? "Oidc" : "Grpc"; }

std::expected<SelectedAuthPath, std::string> select_auth_path(AuthMode mode, const AuthEnvironment& environment) {
  const bool service = environment.auth_service && !environment.auth_service->empty();
  const bool oidc = environment.oidc.has_value();
  const std::string mode_text(auth_mode_name(mode));
  const SelectedAuthPath server{AuthPath::Grpc, service ? *environment.auth_service : std::string{}};
  const SelectedAuthPath provider{AuthPath::Oidc, oidc ? environment.oidc->issuer : std::string{}};
  if (service && !oidc) {
    if (mode == AuthMode::Oidc) return std::unexpected("auth mode '" + mode_text + "': the server advertises no OIDC issuer");
    return server;
  }
  if (service && oidc) {
    if (mode == AuthMode::Oidc || (mode == AuthMode::Auto && environment.oidc->preferred)) return provider;
    return server;
  }
  if (oidc) {
    if (mode == AuthMode::Grpc)
      return std::unexpected("auth mode '" + mode_text + "': the server advertises no gRPC auth service");
    return provider;
  }
  return std::unexpected(std::string("No authentication configured on server"));
}

bool login_url_may_be_opened(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, scheme_end);
  if (ascii_iequals(scheme, "https")) return url.size() > scheme_end + 3;
  if (!ascii_iequals(scheme, "http")) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "[::1]" || ascii_iequals(host, "localhost")) return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

milliseconds effective_poll_interval(milliseconds interval) { return interval < std::chrono::seconds(1) ? milliseconds(1000) : interval; }

asio::awaitable<LoginResult<Identity>> login_to_remote(LoginBackend& backend, LoginRequest request) {
  login_log(base::kLogDebug, "Interactive login with remote " + request.remote);
  auto environment = co_await backend.environment(request.remote);
  if (!environment) co_return std::unexpected(std::move(environment).error());
  login_log(base::kLogDebug, "Server environment config: " + environment->debug);
  auto selected = select_auth_path(request.settings.mode, *environment);
  if (!selected)
    co_return std::unexpected(login_failure(std::move(selected).error()).context("selecting the authentication path"));
  login_log(base::kLogDebug, "Login over the " + std::string(auth_path_name(selected->path)) + " path");

  if (request.reuse) {
    std::optional<std::string> name = request.settings.identity_name;
    if (!name) {
      auto held = backend.stored_identities(request.remote);
      if (!held.empty()) name = held.front();
    }
    if (name) {
      login_log(base::kLogDebug, "Get user " + *name + " info from " + request.host, "vossel_credential::jwt");
      auto stored = co_await backend.read_identity(request.remote, *name);
      if (!stored) co_return std::unexpected(std::move(stored).error());
      if (*stored) {
        switch (usability_of(**stored, backend.unix_now_ms())) {
          case Usability::Usable:
            login_log(base::kLogInfo, "Already logged in as " + (*stored)->identity.user);
            co_return (*stored)->identity;
          case Usability::NeedsRefresh: {
            // Handed out only after its token was renewed: an expired token
            // would fail the caller's first request.
            auto refreshed = co_await backend.refresh_identity(request.remote, *name);
            if (refreshed) {
              login_log(base::kLogInfo, "Already logged in as " + refreshed->user);
              co_return std::move(*refreshed);
            }
            break;  // a failed refresh signs in again
          }
          case Usability::Unusable:
            break;
        }
      }
    }
  }

  login_log(base::kLogDebug, "Login on web with auth " + selected->endpoint + " no_browser " +
                                 (request.no_browser ? "true" : "false"));
  const std::string client_state = new_random_uuid();
  login_log(base::kLogDebug, "ClientState " + client_state);
  login_log(base::kLogDebug, "Authenticating using " + selected->endpoint);
  const Clock::time_point start = backend.now();
  auto session = co_await backend.start_session(*selected, client_state, request.settings.client_identification);
  if (!session) co_return std::unexpected(std::move(session).error().context("starting auth session"));
  login_log(base::kLogDebug, "Login session opened, valid for " + duration_text(session->lifetime));

  if (!request.no_browser) {
    if (!login_url_may_be_opened(session->url))
      co_return std::unexpected(
          login_failure("Refusing to open a login URL that is not https: " + session->url).context("opening authentication URL"));
    auto opened = backend.open_url(session->url);
    if (!opened) co_return std::unexpected(std::move(opened).error().context("opening authentication URL"));
  }
  if (request.no_browser || !session->user_code.empty()) {
    storage::emit_engine_event(storage::make_engine_event(
        static_cast<storage::EngineEventKind>(kLoginUrlEvent),
        LoginUrlEvent{storage::EventText::copy(session->url), storage::EventText::copy(session->user_code)}));
  }

  if (session->lifetime.count() < 0 || session->lifetime > Clock::time_point::max() - start)
    co_return std::unexpected(login_failure("Login session lifetime is out of range"));
  const Clock::time_point deadline = start + session->lifetime;
  milliseconds interval = effective_poll_interval(session->interval);
  const auto expired = [] { return login_failure("Login session expired before it was approved"); };

  PollAnswer answer;
  for (;;) {
    if (backend.now() >= deadline) co_return std::unexpected(expired());
    auto polled = co_await backend.poll_session(*selected, *session);
    if (backend.now() >= deadline) co_return std::unexpected(expired());
    if (!polled) co_return std::unexpected(std::move(polled).error().context("polling auth session"));
    if (polled->kind == PollAnswer::Kind::Approved) {
      answer = std::move(*polled);
      break;
    }
    if (polled->kind == PollAnswer::Kind::SlowDown) {
      interval = interval > milliseconds::max() - milliseconds(5000) ? milliseconds::max() : interval + milliseconds(5000);
      login_log(base::kLogDebug, "Auth service asked to slow down. Polling every " + duration_text(interval));
    }
    const Clock::time_point now = backend.now();
    if (interval >= deadline - now) co_return std::unexpected(expired());
    storage::emit_engine_event(storage::make_engine_event(
        static_cast<storage::EngineEventKind>(kLoginPollingEvent),
        LoginPollingEvent{whole_seconds(now - start), whole_seconds(interval), whole_seconds(deadline - now)}));
    co_await backend.sleep(interval);
  }

  auto user = backend.decode_token(answer.token.identity_token);
  if (!user) co_return std::unexpected(std::move(user).error().context("decoding token"));
  auto usable = backend.verify_token_for_host(answer.token.identity_token, request.host);
  if (!usable) co_return std::unexpected(std::move(usable).error().context("verifying JWT usage for remote"));
  login_log(base::kLogDebug, "Auth successful");
  if (!request.settings.bypass_token_store) {
    auto stored = co_await backend.store_token(request.remote, answer.token);
    if (!stored) co_return std::unexpected(std::move(stored).error().context("storing user token"));
  }
  const std::string name = request.settings.identity_name.value_or(*user);
  auto identity = co_await read_back_identity(backend, request, name);
  if (!identity) co_return std::unexpected(std::move(identity).error());
  if (!*identity) co_return std::unexpected(login_failure("Unable to load user info"));
  co_return std::move(**identity);
}

void emit_signed_in_event(const Identity& identity) {
  std::string display = identity.user;
  if (identity.display_name && !identity.display_name->empty()) {
    display = *identity.display_name;
  } else if (identity.name && !identity.name->empty()) {
    display = *identity.name;
  }
  storage::emit_engine_event(storage::make_engine_event(
      static_cast<storage::EngineEventKind>(kSignedInEvent),
      SignedInEvent{storage::EventText::copy(identity.user), storage::EventText::copy(display)}));
}

}  // namespace vossel::interface
