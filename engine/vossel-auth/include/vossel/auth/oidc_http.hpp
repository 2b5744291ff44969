#pragma once
// The HTTP exchange with identity providers (libcurl over OpenSSL).
//
// Every provider request and every discovery goes through `oidc_http_get` /
// `post_oidc_form`: certificate verification is always on, against the
// system's trust store plus the CA file named by VOSSEL_TLS_CA_FILE (for
// loopback stand-ins in tests; it adds trust, it never removes a check). A
// CA file there that cannot be loaded fails the request before anything is
// sent (`Build`), with a text that names the setting, the path and the fault.
// Redirects are decided hop by hop: followed only to the origin of the first
// URL and at most 10 times ("too many redirects" after that); a redirect to
// another origin is not followed and its 3xx answer is handed back. Bodies are
// read up to 1048576 bytes (an announced larger size is refused unread).
// Connecting is limited to 5 seconds, each request to 10 seconds.
//
// Blocks the calling thread; safe from any thread. Nothing here logs a form
// value or a header value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossel/auth/auth_errors.hpp"

namespace vossel::auth {

inline constexpr std::size_t kMaxOidcBody = 1048576;

using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
  std::string url;                       // the URL that gave this answer
  std::optional<std::string> location;  // a 3xx answer's target, resolved
  // A 3xx answer whose body passed the limit: handed back unread so that its
  // target can be judged first; the body counts as too large after that.
  bool body_too_large = false;
};

// `Lost`: the answer began and broke off. `NoClient`: no HTTP client could
// be made, nothing was tried.
enum class HttpFailureKind { Connect, Timeout, Lost, TooLarge, Build, NoClient, Other };
struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Other;
  std::string message;  // the client's own text; names no secret
};

// One GET (no further headers) under the rules above; a 3xx answer that is
// not followed may come with `body_too_large` set.
std::expected<HttpAnswer, HttpFailure> oidc_http_get(std::string_view url);

enum class SentState { NotSent, MaybeSent };
struct OidcExchangeFailure {
  TransportError error;
  SentState sent = SentState::MaybeSent;
};
using OidcExchangeResult = std::expected<HttpAnswer, OidcExchangeFailure>;

// application/x-www-form-urlencoded: letters, digits, "*-._" kept, blank as
// "+", every other byte as %XX.
std::string form_urlencode(std::string_view value);
std::string form_body(const FormPairs& pairs);

// POSTs `pairs` as a form to `url`, with `authorization` as the Authorization
// header when given. `what` names the request in logs and errors ("token
// request", "device authorization", "token exchange", "revocation").
// Failures: a connection failure is "Disconnected from server" and NotSent; a
// time-out or an answer lost after sending is "Disconnected from server" and
// MaybeSent; a body over the limit is "OIDC {what} response exceeds 1048576
// bytes" (MaybeSent); a header value that cannot be sent is NotSent.
OidcExchangeResult post_oidc_form(std::string_view what, std::string_view url, const FormPairs& pairs,
                                  const std::optional<std::string>& authorization);

// The User-Agent: VOSSEL_USER_AGENT, else VOSSEL_USER_AGENT_PRODUCT (default
// "vossel-transport") "/" the engine's version.
const std::string& transport_user_agent();

}  // namespace vossel::auth
