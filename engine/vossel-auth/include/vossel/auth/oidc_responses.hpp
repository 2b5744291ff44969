#pragma once
// The JSON records identity providers answer with, and the form requests
// whose answers are read as them.
//
// Reading rules (all records): exactly one JSON value (whitespace around it);
// an object with the members below, or an array listing them in table order;
// unknown members ignored; null equals absent for optional members; a missing
// required member or a member given twice is an error naming the member;
// integers are 0..18446744073709551615 (no sign, fraction or exponent).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossel/auth/oidc_http.hpp"

namespace vossel::auth {

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> refresh_token_expires_in;
  std::optional<std::uint64_t> refresh_expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
};

struct AuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

struct ExchangeResponse {
  std::string access_token;
  std::optional<std::string> issued_token_type;
  std::string token_type;
};

struct ErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
};

struct DiscoveryDocument {
  std::string issuer;
  std::string token_endpoint;
  std::string jwks_uri;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::vector<std::string>> token_endpoint_auth_methods_supported;
};

// The readers; the error is the reader's complaint (no member values).
std::expected<TokenResponse, std::string> read_token_response(std::string_view body);
std::expected<AuthorizationResponse, std::string> read_authorization_response(std::string_view body);
std::expected<ExchangeResponse, std::string> read_exchange_response(std::string_view body);
std::expected<ErrorResponse, std::string> parse_oidc_error_response(std::string_view body);
std::expected<DiscoveryDocument, std::string> read_discovery_document(std::string_view body);

// The outcome of a form request read as record `R`.
template <class R>
struct OidcParsed {
  R record;
  std::uint16_t status = 0;
};
struct OidcRefused {
  ErrorResponse error;
  std::uint16_t status = 0;
};
template <class R>
using OidcParseResult = std::variant<OidcParsed<R>, OidcRefused, OidcExchangeFailure>;

// post_oidc_form run as a request task (request_task.hpp), which carries the
// caller's context and runs to its end whoever waits. A task that ended
// without a result counts as sent: ended_request_task, the failure's text
// under the context "requesting from the identity provider".
OidcExchangeResult send_oidc_form_task(std::string_view what, std::string_view url, const FormPairs& pairs,
                                       const std::optional<std::string>& authorization);
OidcExchangeFailure ended_request_task(std::string reason);

// The contexts the grants give a failure: a request to the provider that
// ended without an answer, and a login token whose claims cannot be read.
TransportError wrap_identity_provider_request_error(std::string reason);
TransportError wrap_login_token_read_error(std::string reason);

// Sends the form (as a request task) and reads the answer: 2xx as the record (malformed: logged,
// MaybeSent, context "reading the identity provider's response"); 4xx with an
// ErrorResponse body as a refusal; anything else "OIDC {what} answered HTTP
// {status}" (body excerpt logged).
OidcParseResult<TokenResponse> parse_oidc_token_response(std::string_view what, std::string_view url,
                                                         const FormPairs& pairs,
                                                         const std::optional<std::string>& authorization);
OidcParseResult<AuthorizationResponse> parse_oidc_authorization_response(
    std::string_view what, std::string_view url, const FormPairs& pairs,
    const std::optional<std::string>& authorization);
OidcParseResult<ExchangeResponse> parse_oidc_exchange_response(std::string_view what, std::string_view url,
                                                               const FormPairs& pairs,
                                                               const std::optional<std::string>& authorization);

// Appends ("resource", id) for each id, in order.
void resource_form_pairs(FormPairs& pairs, const std::vector<std::string>& resource_ids);

// The revocation request (a request task): exactly the given pairs, what =
// "revocation", no Authorization header; status and body are the caller's to judge.
OidcExchangeResult send_oidc_revocation_request(std::string_view url, const FormPairs& pairs);

}  // namespace vossel::auth
