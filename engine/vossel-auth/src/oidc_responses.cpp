/*
 * Sends OIDC forms and sorts what comes back into a parsed record, a refusal by the provider or a
 * failure. The typed entry points share one template, which sends the form through a request task,
 * picks a path by HTTP status and hands the body to the record reader it was given. The task in
 * turn runs the blocking POST. Values that the form carried are collected again when an unexpected
 * answer is logged, so that they can be redacted from the excerpt.
 */
#include "vossel/auth/oidc_responses.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <span>

#include "vossel/auth/log_text.hpp"
#include "vossel/auth/request_task.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::auth {
namespace {

// Everything the request carried that a log must not repeat.
std::vector<std::string> sent_values(const FormPairs& pairs, const std::optional<std::string>& authorization) {
  // The names listed below are the ones whose values may appear in a log; any other name,
  // including one added later, is treated as secret by default.
  std::vector<std::string> out;
  for (const auto& [name, value] : pairs)
    if (name != "grant_type" && name != "client_id" && name != "scope" && name != "token_type_hint" &&
        name != "subject_token_type" && name != "requested_token_type" && name != "resource") {
      out.push_back(value);
      out.push_back(form_urlencode(value));  // as the body carried it
    }
  if (authorization) {
    out.push_back(*authorization);
    // An answer may repeat the credential without its scheme, so "Basic abc" adds both "Basic abc"
    // and "abc".
    if (auto space = authorization->find(' '); space != std::string::npos) out.push_back(authorization->substr(space + 1));
  }
  return out;
}

template <class R>
OidcParseResult<R> parse_answer(std::string_view what, std::string_view url, const FormPairs& pairs,
                                const std::optional<std::string>& authorization,
                                std::expected<R, std::string> (*reader)(std::string_view)) {
  const std::string w(what);
  auto answer = send_oidc_form_task(what, url, pairs, authorization);
  // No answer came back; the failure passes through with the SentState set further down.
  if (!answer) return std::move(answer).error();
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    auto record = reader(answer->body);
    if (record) return OidcParsed<R>{std::move(*record), status};
    VOSSEL_LOG(base::kLogError, "vossel_transport::auth::oidc::token",
               "OIDC " + w + " response is malformed: " + record.error());
    // A 2xx status means the provider took the request, so even an unreadable record has to be
    // MaybeSent.
    return OidcExchangeFailure{
        TransportError::wrap(error_set::make_message_error(record.error()), "reading the identity provider's response"),
        SentState::MaybeSent};
  }
  // Only a 4xx with a readable error record is a refusal. A 4xx with some other body, a 5xx even
  // with an error record, and a redirect that was not followed go on to the log and failure below.
  if (status >= 400 && status <= 499) {
    if (auto refusal = parse_oidc_error_response(answer->body)) return OidcRefused{std::move(*refusal), status};
  }
  VOSSEL_LOG(base::kLogError, "vossel_transport::auth::oidc::token",
             "OIDC " + w + " answered HTTP " + std::to_string(status) + ": " +
                 redacted_excerpt_for_log(answer->body, sent_values(pairs, authorization)));
  // The returned message holds only the status; the body excerpt goes to the log alone.
  return OidcExchangeFailure{transport_message("OIDC " + w + " answered HTTP " + std::to_string(status)),
                             SentState::MaybeSent};
}

}  // namespace

TransportError wrap_identity_provider_request_error(std::string reason) {
  return TransportError::wrap(error_set::make_message_error(std::move(reason)), "requesting from the identity provider");
}

TransportError wrap_login_token_read_error(std::string reason) {
  return TransportError::wrap(error_set::make_message_error(std::move(reason)), "reading the login token");
}

// A task that ended without a result cannot tell how far its request got, hence MaybeSent.
OidcExchangeFailure ended_request_task(std::string reason) {
  return OidcExchangeFailure{wrap_identity_provider_request_error(std::move(reason)), SentState::MaybeSent};
}

OidcExchangeResult send_oidc_form_task(std::string_view what, std::string_view url, const FormPairs& pairs,
                                       const std::optional<std::string>& authorization) {
  // The closure owns copies of all four arguments, so it does not depend on the caller's views and
  // references while it runs.
  std::move_only_function<OidcExchangeResult()> sending = [what = std::string(what), url = std::string(url), pairs,
                                                           authorization] {
    return post_oidc_form(what, url, pairs, authorization);
  };
  auto ran = run_request_task<OidcExchangeResult>(std::move(sending));
  // Two layers can fail: here the task itself gave no result, while a failure from post_oidc_form
  // lies inside *ran and is returned unchanged.
  if (!ran) return std::unexpected(ended_request_task(std::move(ran).error()));
  return std::move(*ran);
}

OidcParseResult<TokenResponse> parse_oidc_token_response(std::string_view what, std::string_view url,
                                                         const FormPairs& pairs,
                                                         const std::optional<std::string>& authorization) {
  return parse_answer<TokenResponse>(what, url, pairs, authorization, &read_token_response);
}
OidcParseResult<AuthorizationResponse> parse_oidc_authorization_response(
    std::string_view what, std::string_view url, const FormPairs& pairs,
    const std::optional<std::string>& authorization) {
  return parse_answer<AuthorizationResponse>(what, url, pairs, authorization, &read_authorization_response);
}
OidcParseResult<ExchangeResponse> parse_oidc_exchange_response(std::string_view what, std::string_view url,
                                                               const FormPairs& pairs,
                                                               const std::optional<std::string>& authorization) {
  return parse_answer<ExchangeResponse>(what, url, pairs, authorization, &read_exchange_response);
}

// Appends after the pairs already present and repeats the name, so ids "a" and "b" are sent as
// resource=a&resource=b.
void resource_form_pairs(FormPairs& pairs, const std::vector<std::string>& resource_ids) {
  for (const auto& id : resource_ids) pairs.emplace_back("resource", id);
}

// Returns the raw answer without judging its status, so the caller has to check for an HTTP error
// itself.
OidcExchangeResult send_oidc_revocation_request(std::string_view url, const FormPairs& pairs) {
  return send_oidc_form_task("revocation", url, pairs, std::nullopt);
}

}  // namespace vossel::auth
