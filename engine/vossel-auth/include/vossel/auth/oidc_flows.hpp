#pragma once
// The engine's interface of authentication flows, and its OpenID Connect
// implementation.
//
// `OidcFlows` has eight operations in slot order; each takes the caller's
// authentication URL first and returns its result or a transport error. Three
// implementations: `Oidc` (an identity provider, below), the server's gRPC
// authentication API (kvt_auth.hpp) and no authentication (auth_schemes.hpp).
// Operations block the calling thread for the provider's answer; any number
// may run at once on one object.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossel/auth/auth_errors.hpp"
#include "vossel/auth/oidc_responses.hpp"

namespace vossel::auth {

using PartitionId = std::array<std::uint8_t, 16>;

// 32 lowercase hex digits, first byte first.
std::string fmt_id16_hex(const PartitionId& id);

struct GrantedToken {
  std::string access_token;
  std::string user_id;
  std::string display_name;
  std::vector<std::string> acceptable_root_domains;  // empty here; the store fills it
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::uint64_t expiry_ms = 0;
  std::int64_t refresh_expiry_ms = 0;  // 0: no refresh lifetime given
};

struct ResourceToken {
  std::string token;
  std::vector<std::string> acceptable_root_domains;
  std::uint64_t expiry_ms = 0;
};

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval_seconds = 5;
  std::uint64_t expires_in_seconds = 0;
};

struct DevicePending {};
struct DeviceSlowDown {};
using DeviceTokenPoll = std::variant<DevicePending, DeviceSlowDown, GrantedToken>;

// How a refresh grant failed, by the kind of its error: "Disconnected from
// server" only when the request was not sent (the refresh token is still
// good), "Not authenticated" when the issuer refused the refresh token, any
// other error otherwise (the token may have been consumed).
enum class RefreshFailure { NotSent, Refused, Other };
RefreshFailure classify_refresh_failure(const TransportError& error);

class OidcFlows {
 public:
  virtual ~OidcFlows() = default;
  virtual TransportResult<DeviceAuthorization> start_device_authorization(std::string_view auth_url,
                                                                          std::string_view client_state) = 0;
  virtual TransportResult<DeviceTokenPoll> poll_device_token(std::string_view auth_url, std::string_view client_state,
                                                             std::string_view device_code) = 0;
  virtual TransportResult<GrantedToken> exchange_token(std::string_view auth_url, std::string_view subject_token,
                                                       std::string_view subject_token_type) = 0;
  virtual TransportResult<GrantedToken> client_credentials_grant(std::string_view auth_url, std::string_view client_id,
                                                                 std::string_view client_secret) = 0;
  virtual TransportResult<GrantedToken> refresh_grant(std::string_view auth_url, std::string_view refresh_token) = 0;
  virtual TransportResult<void> revoke_token(std::string_view auth_url, std::string_view token) = 0;
  virtual TransportResult<ResourceToken> exchange_for_partition(std::string_view auth_url, std::string_view login_token,
                                                                const PartitionId& partition) = 0;
  virtual TransportResult<ResourceToken> exchange_for_resources(std::string_view auth_url, std::string_view login_token,
                                                                const std::vector<std::string>& resource_ids) = 0;
};

using SharedOidcFlows = std::shared_ptr<OidcFlows>;

// The deadline of the flow call running on this thread, when its caller set
// one: the requests it makes (HTTP and gRPC) end by then. The sign-in sets it
// around each poll so that a poll is cut off when the login session ends.
std::optional<std::chrono::steady_clock::time_point> flow_call_deadline();
class FlowCallDeadline {
 public:
  explicit FlowCallDeadline(std::chrono::steady_clock::time_point deadline);
  ~FlowCallDeadline();
  FlowCallDeadline(const FlowCallDeadline&) = delete;
  FlowCallDeadline& operator=(const FlowCallDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// The OIDC settings a server environment publishes; the object is itself the
// OpenID Connect implementation.
class Oidc final : public OidcFlows {
 public:
  std::string issuer;
  std::string client_id;
  std::vector<std::string> scopes;
  bool preferred = false;
  std::optional<std::string> resource_template;
  std::optional<std::string> scope_template;
  std::optional<std::string> token_exchange_issuer;
  std::vector<std::string> client_credentials_scopes;

  TransportResult<DeviceAuthorization> start_device_authorization(std::string_view auth_url,
                                                                  std::string_view client_state) override;
  TransportResult<DeviceTokenPoll> poll_device_token(std::string_view auth_url, std::string_view client_state,
                                                     std::string_view device_code) override;
  TransportResult<GrantedToken> exchange_token(std::string_view auth_url, std::string_view subject_token,
                                               std::string_view subject_token_type) override;
  TransportResult<GrantedToken> client_credentials_grant(std::string_view auth_url, std::string_view client_id,
                                                         std::string_view client_secret) override;
  TransportResult<GrantedToken> refresh_grant(std::string_view auth_url, std::string_view refresh_token) override;
  TransportResult<void> revoke_token(std::string_view auth_url, std::string_view token) override;
  TransportResult<ResourceToken> exchange_for_partition(std::string_view auth_url, std::string_view login_token,
                                                        const PartitionId& partition) override;
  TransportResult<ResourceToken> exchange_for_resources(std::string_view auth_url, std::string_view login_token,
                                                        const std::vector<std::string>& resource_ids) override;

  // The device authorization scope: `scopes` with "offline_access" appended
  // unless present (exact), empty entries dropped, joined by blanks.
  std::string device_scope_text() const;
  // Checks the caller's auth URL ("oidc+" prefix allowed) against `issuer`.
  TransportResult<void> check_auth_url(std::string_view auth_url) const;
};

// A copy of `settings` as a shared implementation.
SharedOidcFlows build_oidc_flows(const Oidc& settings);

// Checks a token answer (Bearer type, a JWT access token naming someone) and
// builds the granted token.
TransportResult<GrantedToken> check_token_answer(const TokenResponse& answer);

// Fills every "{id}" of `tmpl` with the partition id in hex; fails with "the
// server advertises a {name} without {id}, so it names no partition".
TransportResult<std::string> fill_partition_template(std::string_view name, std::string_view tmpl,
                                                     const PartitionId& id);

// Whether the login token may go to a second exchange issuer.
TransportResult<void> check_token_exchange_host(const std::vector<std::string>& allowed_root_domains,
                                                std::string_view exchange_issuer);

// The OAuth error answer as messages show it: error[": " description], each shortened.
std::string describe_oauth_error(const ErrorResponse& error);

}  // namespace vossel::auth
