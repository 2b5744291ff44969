#pragma once
// Signing the user in to one remote: the server says which sign-in paths it
// offers (its own authentication service, or an OpenID Connect identity
// provider), one is chosen, a stored identity that is still usable ends the
// login early when the caller allows it, and otherwise a login session is
// opened, its URL shown or opened, and polled until the user approved it;
// the token is checked for the remote's host, stored and read back.
//
// What the login reaches outside (the remote's environment service, the
// two sign-in paths, the token store, the URL opener, the clock) is the
// `LoginBackend`; the engine's transport and credential code supply the
// real one, tests an in-process fake.
//
// Safe forms: an identity whose identity token has expired but whose
// refresh token is still valid is refreshed before it is returned, never
// handed out expired; a login URL is opened only when it is https, or http
// to a loopback address, so a server cannot make the engine start a
// browser on any other scheme.
//
// One task; every wait (server calls, polls, sleeps) suspends it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::interface {

using LoginError = error_set::TransportError;
template <class T>
using LoginResult = std::expected<T, LoginError>;

inline constexpr const char* kLoginLogTarget = "vossel_revision::auth::login";

enum class AuthMode : std::uint8_t { Auto = 0, Grpc = 1, Oidc = 2 };
enum class AuthPath : std::uint8_t { Grpc, Oidc };
std::string_view auth_mode_name(AuthMode mode);  // "auto", "grpc", "oidc"
std::string_view auth_path_name(AuthPath path);  // "Grpc", "Oidc"

struct OidcSettings {
  std::string issuer;
  std::string client_id;
  bool preferred = false;
};

// The server's environment configuration, as far as the login reads it.
struct AuthEnvironment {
  std::optional<std::string> auth_service;  // the authentication service's address
  std::optional<OidcSettings> oidc;
  std::string debug;  // its debug form, for the log
};

struct SelectedAuthPath {
  AuthPath path = AuthPath::Grpc;
  std::string endpoint;  // the service address, or the identity provider's issuer
};

// The path the mode and the environment allow; errors "auth mode '{}': the
// server advertises no OIDC issuer", "auth mode '{}': the server advertises
// no gRPC auth service", "No authentication configured on server".
std::expected<SelectedAuthPath, std::string> select_auth_path(AuthMode mode, const AuthEnvironment& environment);

struct LoginSession {
  std::string url;
  std::string user_code;  // may be empty
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds lifetime{0};
};

struct TokenAnswer {
  std::string identity_token;
  std::string refresh_token;
};

struct PollAnswer {
  enum class Kind { Pending, SlowDown, Approved } kind = Kind::Pending;
  TokenAnswer token;  // Approved
};

struct Identity {
  std::string user;
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  std::string token;
  std::int64_t expires_ms = 0;  // Unix milliseconds
  bool flag = false;
  bool operator==(const Identity&) const = default;
};

// An identity as the token store holds it: its refresh token's expiry
// (outer none: no refresh token; inner none: one without expiry).
struct StoredIdentity {
  Identity identity;
  std::optional<std::optional<std::int64_t>> refresh_expires_ms;
};

class LoginBackend {
 public:
  virtual ~LoginBackend() = default;
  // Opens the connection to `remote` (context "parsing remote URL") and asks
  // its environment service (contexts "fetching environment", "getting
  // environment config"); the backend adds the contexts of its own steps.
  virtual asio::awaitable<LoginResult<AuthEnvironment>> environment(const std::string& remote) = 0;
  virtual asio::awaitable<LoginResult<LoginSession>> start_session(const SelectedAuthPath& path,
                                                                   const std::string& client_state,
                                                                   const std::string& client_identification) = 0;
  virtual asio::awaitable<LoginResult<PollAnswer>> poll_session(const SelectedAuthPath& path,
                                                                const LoginSession& session) = 0;
  // The identity names the store holds for `remote` (trailing "/" ignored).
  virtual std::vector<std::string> stored_identities(const std::string& remote) = 0;
  virtual asio::awaitable<LoginResult<std::optional<StoredIdentity>>> read_identity(const std::string& remote,
                                                                                    const std::string& name) = 0;
  // Trades the stored refresh token for a new identity token and stores it.
  virtual asio::awaitable<LoginResult<Identity>> refresh_identity(const std::string& remote, const std::string& name) = 0;
  // The user name the identity token names ("decoding token").
  virtual LoginResult<std::string> decode_token(const std::string& identity_token) = 0;
  // Whether the token may be sent to `host` ("verifying JWT usage for remote").
  virtual LoginResult<void> verify_token_for_host(const std::string& identity_token, const std::string& host) = 0;
  virtual asio::awaitable<LoginResult<void>> store_token(const std::string& remote, const TokenAnswer& answer) = 0;
  // Starts the system's URL opener with `url`; "Launcher {} failed with {}"
  // when it exits unsuccessfully.
  virtual LoginResult<void> open_url(const std::string& url) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::int64_t unix_now_ms() = 0;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The call's settings the login reads (from the execution context).
struct LoginSettings {
  AuthMode mode = AuthMode::Auto;
  bool bypass_token_store = false;
  std::optional<std::string> identity_name;
  std::string client_identification;
};

struct LoginRequest {
  std::string remote;
  std::string host;  // the remote's host, which the token must name
  bool no_browser = false;
  bool reuse = false;
  LoginSettings settings;
};

// Kinds of the events the login sends.
inline constexpr std::uint32_t kLoginUrlEvent = 7;
inline constexpr std::uint32_t kSignedInEvent = 8;
inline constexpr std::uint32_t kLoginPollingEvent = 235;

struct LoginUrlEvent {
  storage::EventText url;
  storage::EventText user_code;  // null when empty
};
struct LoginPollingEvent {
  std::uint64_t elapsed_s = 0, interval_s = 0, remaining_s = 0;
};
struct SignedInEvent {
  storage::EventText user;
  storage::EventText display;
};

// Whether a login URL may be opened: https, or http to 127.0.0.0/8, [::1]
// or localhost.
bool login_url_may_be_opened(std::string_view url);

// A poll interval below one second becomes one second.
std::chrono::milliseconds effective_poll_interval(std::chrono::milliseconds interval);

// The identity; errors carry the contexts named above and "selecting the
// authentication path", "starting auth session", "opening authentication
// URL", "polling auth session", "storing user token", or are "Login session
// lifetime is out of range", "Login session expired before it was
// approved", "Unable to load user info".
asio::awaitable<LoginResult<Identity>> login_to_remote(LoginBackend& backend, LoginRequest request);

// The public call's ending: event 8 with the user name and its display text
// (the display name, else the name, else the user name).
void emit_signed_in_event(const Identity& identity);

}  // namespace vossel::interface
