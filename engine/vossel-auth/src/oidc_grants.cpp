// The OpenID Connect grants: device authorization, the token grants,
// revocation and the token exchanges.

#include <algorithm>
#include <iterator>

#include "vossel/auth/base64.hpp"
#include "vossel/auth/discovery.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/log_text.hpp"
#include "vossel/auth/oidc_flows.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/debug_form.hpp"

namespace vossel::auth {
namespace {

constexpr const char* kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";
constexpr const char* kJwtTokenType = "urn:ietf:params:oauth:token-type:jwt";
constexpr const char* kTokenExchangeGrant = "urn:ietf:params:oauth:grant-type:token-exchange";

// The auth URL is compared with the issuer before discovery, so a call meant for another provider
// ends before any credential is put into a request. Callers take their endpoints from the returned
// document.
TransportResult<SharedDiscoveryDocument> resolve_provider(const Oidc& oidc, std::string_view auth_url) {
  if (auto ok = oidc.check_auth_url(auth_url); !ok) return std::unexpected(std::move(ok).error());
  auto doc = get_discovery_document(oidc.issuer);
  if (!doc) return std::unexpected(map_discovery_error(doc.error()));
  return *doc;
}

// The host an issuer is allowed by: its host, else the whole URL when it
// names none, else nothing when it does not parse. A host of a web scheme
// names the same machine in any letter case and is compared in lowercase, so
// that an issuer written "https://ID.example" is judged as "id.example"
// against the token's root domains (which are compared exactly).
std::string exchange_host(std::string_view issuer) {
  auto parsed = parse_url(issuer);
  if (!parsed) return {};
  if (parsed->host.empty()) return parsed->text;
  std::string host = std::move(parsed->host);
  static constexpr std::string_view kWebSchemes[] = {"http", "https", "ws", "wss", "ftp", "file"};
  if (std::find(std::begin(kWebSchemes), std::end(kWebSchemes), parsed->scheme) != std::end(kWebSchemes))
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

// A parse result holds a failure, a refusal or a parsed record. Callers test for the first two
// before they call std::get for the record, because std::get throws when another alternative is
// held.
template <class R>
const OidcExchangeFailure* failure_of(const OidcParseResult<R>& r) {
  return std::get_if<OidcExchangeFailure>(&r);
}

// What the exchanged token is to be valid for. None means that no exchange takes place and the
// login token itself is handed back. Only the member that matches kind is read: resources for
// Resources, scope for Scope.
struct ExchangeTarget {
  enum class Kind { None, Resources, Scope } kind = Kind::None;
  std::vector<std::string> resources;
  std::string scope;

  // Serves the log line about a refused target. That line is reached only after None has returned,
  // so None has no form of its own here.
  std::string debug() const {
    if (kind == Kind::Scope) return "Scope(" + error_set::quote_debug_text(scope) + ")";
    std::string out = "Resources([";
    for (std::size_t i = 0; i < resources.size(); ++i)
      out += (i ? ", " : "") + error_set::quote_debug_text(resources[i]);
    return out + "])";
  }
};

// Both exchange_for_partition and exchange_for_resources end here. Where the login token may go is
// settled before discovery and before the form is built, and that order must stay. Refusals are
// then sorted into not_authenticated for the token, not_authorized for the target and a transport
// message for the rest.
TransportResult<ResourceToken> exchange_login_token(const Oidc& oidc, std::string_view auth_url,
                                                    std::string_view login_token, const ExchangeTarget& target) {
  if (auto ok = oidc.check_auth_url(auth_url); !ok) return std::unexpected(std::move(ok).error());
  // Without a target the login token is returned unchanged, with the expiry read from its own
  // claims. It must still be readable: a token whose claims cannot be read fails here.
  if (target.kind == ExchangeTarget::Kind::None) {
    auto claims = read_token_claims(login_token);
    if (!claims)
      return std::unexpected(wrap_login_token_read_error(claims.error().message));
    return ResourceToken{std::string(login_token), {}, claims->expiry_ms};
  }
  // An unset token_exchange_issuer means the login issuer does the exchange. Only an issuer whose
  // text differs from it needs the host check below, because the login token would then go to
  // someone other than the provider that the auth URL was checked against.
  const std::string& exchange_issuer = oidc.token_exchange_issuer ? *oidc.token_exchange_issuer : oidc.issuer;
  if (exchange_issuer != oidc.issuer) {
    auto claims = decode_jwt_claims(login_token);
    if (!claims)
      return std::unexpected(wrap_login_token_read_error(claims.error().message));
    std::vector<std::string> allowed = token_root_domains(*claims);
    if (auto issuer_host = exchange_host(oidc.issuer); !issuer_host.empty()) allowed.push_back(issuer_host);
    if (auto ok = check_token_exchange_host(allowed, exchange_issuer); !ok) return std::unexpected(std::move(ok).error());
  }
  auto doc = get_discovery_document(exchange_issuer);
  if (!doc) return std::unexpected(map_discovery_error(doc.error()));
  FormPairs form{{"grant_type", kTokenExchangeGrant},
                 {"client_id", oidc.client_id},
                 {"subject_token", std::string(login_token)},
                 {"subject_token_type", kAccessTokenType},
                 {"requested_token_type", kAccessTokenType}};
  // None has already returned, so anything other than Scope is Resources here.
  if (target.kind == ExchangeTarget::Kind::Scope) form.emplace_back("scope", target.scope);
  else resource_form_pairs(form, target.resources);
  auto answer = parse_oidc_exchange_response("token exchange", (*doc)->token_endpoint, form, std::nullopt);
  if (auto* failed = failure_of(answer)) return std::unexpected(failed->error);
  if (auto* refused = std::get_if<OidcRefused>(&answer)) {
    const std::string& code = refused->error.error;
    const std::string described = describe_oauth_error(refused->error);
    // This code is a verdict on the login token, while the three codes further down concern the
    // target that was asked for. Keeping them apart lets a caller tell a login that is no longer
    // accepted from one that lacks access.
    if (code == "invalid_grant") {
      VOSSEL_LOG(base::kLogInfo, "vossel_transport::auth::oidc::exchange",
                 "OIDC token exchange at " + exchange_issuer + " refused the login token: " + described);
      return std::unexpected(not_authenticated());
    }
    if (code == "access_denied" || code == "invalid_target" || code == "invalid_scope") {
      VOSSEL_LOG(base::kLogInfo, "vossel_transport::auth::oidc::exchange",
                 "OIDC token exchange at " + exchange_issuer + " refused " + target.debug() + ": " + described);
      return std::unexpected(not_authorized());
    }
    return std::unexpected(
        transport_message("OIDC token exchange at " + exchange_issuer + " refused the request: " + described));
  }
  const auto& record = std::get<OidcParsed<ExchangeResponse>>(answer).record;
  // A missing issued_token_type is let through. When present it must be the access token or the
  // JWT type, so an answer labelled as a refresh token, for example, is refused before it can be
  // used as a bearer token.
  if (record.issued_token_type && *record.issued_token_type != kAccessTokenType &&
      *record.issued_token_type != kJwtTokenType)
    return std::unexpected(transport_message("OIDC token exchange issued a token of type '" +
                                             truncate_for_log(*record.issued_token_type) +
                                             "'; an access token was requested"));
  if (!equals_ignore_ascii_case(record.token_type, "bearer"))
    return std::unexpected(transport_message("OIDC token exchange issued a token of type '" +
                                             truncate_for_log(record.token_type) + "'; only Bearer is supported"));
  // The expiry is taken from the claims of the new token, not from a lifetime in the answer, so an
  // opaque access token cannot be used even if the provider issued it properly.
  auto claims = read_token_claims(record.access_token);
  if (!claims)
    return std::unexpected(
        transport_message("OIDC token exchange issued an access token that is not a JWT carrying the standard claims"));
  return ResourceToken{record.access_token, {}, claims->expiry_ms};
}

}  // namespace

// Opens a device login. The user code and address are for the person who approves it, and the
// device code has to be passed to poll_device_token afterwards. The second string argument is
// ignored.
TransportResult<DeviceAuthorization> Oidc::start_device_authorization(std::string_view auth_url, std::string_view) {
  auto doc = resolve_provider(*this, auth_url);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!(*doc)->device_authorization_endpoint)
    return std::unexpected(not_supported("login against OIDC issuer " + issuer +
                                         ": the provider advertises no device authorization endpoint"));
  const FormPairs form{{"client_id", client_id}, {"scope", device_scope_text()}};
  auto answer = parse_oidc_authorization_response("device authorization", *(*doc)->device_authorization_endpoint, form,
                                                  std::nullopt);
  if (auto* failed = failure_of(answer)) return std::unexpected(failed->error);
  if (auto* refused = std::get_if<OidcRefused>(&answer))
    return std::unexpected(transport_message("OIDC device authorization refused: " + describe_oauth_error(refused->error)));
  const auto& record = std::get<OidcParsed<AuthorizationResponse>>(answer).record;
  // The complete address, when given, already carries the user code and saves typing it. Whichever
  // one is chosen here is both the one checked and the one returned.
  const std::string& address = record.verification_uri_complete ? *record.verification_uri_complete : record.verification_uri;
  auto parsed = parse_url(address);
  // A person is going to open this address, so one that does not parse or does not pass the
  // provider URL check ends the login. Neither the log line nor the error repeats the address.
  if (!parsed || !is_secure_provider_url(*parsed, starts_with_http_scheme(issuer))) {
    VOSSEL_LOG(base::kLogError, "vossel_transport::auth::oidc::device",
               "OIDC device authorization for " + issuer + " answered with a verification URL that is not a web page");
    return std::unexpected(
        transport_message("OIDC device authorization answered with a verification URL that is not https"));
  }
  // When the provider names no polling interval, the protocol's default of 5 seconds applies.
  return DeviceAuthorization{record.device_code, record.user_code, address, record.interval.value_or(5),
                             record.expires_in};
}

// Makes one token request per call and does not wait, so pacing is up to the caller. Pending and
// slow-down answers come back as successful results; a caller must look inside DeviceTokenPoll
// before concluding that a token was granted.
TransportResult<DeviceTokenPoll> Oidc::poll_device_token(std::string_view auth_url, std::string_view,
                                                         std::string_view device_code) {
  auto doc = resolve_provider(*this, auth_url);
  if (!doc) return std::unexpected(std::move(doc).error());
  const FormPairs form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                       {"device_code", std::string(device_code)},
                       {"client_id", client_id}};
  auto answer = parse_oidc_token_response("token request", (*doc)->token_endpoint, form, std::nullopt);
  if (auto* failed = failure_of(answer)) return std::unexpected(failed->error);
  if (auto* refused = std::get_if<OidcRefused>(&answer)) {
    const std::string& code = refused->error.error;
    if (code == "authorization_pending") return DeviceTokenPoll{DevicePending{}};
    if (code == "slow_down") return DeviceTokenPoll{DeviceSlowDown{}};
    // From here on a refusal ends the login. Denial becomes not_authenticated, while an expired
    // code and any other refusal become transport messages, so polling on with the same device
    // code is not suggested by a pending result.
    if (code == "access_denied") return std::unexpected(not_authenticated());
    if (code == "expired_token") return std::unexpected(transport_message("Login session expired before it was approved"));
    return std::unexpected(transport_message("OIDC token endpoint refused the device code grant: " +
                                             describe_oauth_error(refused->error)));
  }
  auto granted = check_token_answer(std::get<OidcParsed<TokenResponse>>(answer).record);
  if (!granted) return std::unexpected(std::move(granted).error());
  return DeviceTokenPoll{std::move(*granted)};
}

// The kind of error matters more here than in the other grants, because classify_refresh_failure
// derives from it whether the refresh token was left unsent, refused or in an unclear state.
TransportResult<GrantedToken> Oidc::refresh_grant(std::string_view auth_url, std::string_view refresh_token) {
  auto doc = resolve_provider(*this, auth_url);
  // Every failure of resolve_provider, a mismatched auth URL included, turns into Disconnected,
  // since the refresh token has not been sent at this point. The real cause is kept only in the
  // log line.
  if (!doc) {
    VOSSEL_LOG(base::kLogError, kOidcTarget,
               "OIDC refresh grant not sent, the provider was not discovered: " + doc.error().display());
    return std::unexpected(disconnected());
  }
  const FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}, {"client_id", client_id}};
  auto answer = parse_oidc_token_response("token request", (*doc)->token_endpoint, form, std::nullopt);
  if (auto* failed = failure_of(answer)) {
    // This test must come before the next one. A request that never left is reported as
    // Disconnected, but a connection lost after sending is reworded, because the provider may
    // already have consumed the token. Other failures pass through unchanged.
    if (failed->sent == SentState::NotSent) return std::unexpected(disconnected());
    if (failed->error.is<error_set::Disconnected>())
      return std::unexpected(transport_message("the refresh token grant was interrupted after it was sent"));
    return std::unexpected(failed->error);
  }
  if (auto* refused = std::get_if<OidcRefused>(&answer)) {
    const std::string described = describe_oauth_error(refused->error);
    // Only invalid_grant speaks against the refresh token itself. Other codes, such as
    // invalid_client, become transport messages and are classified as Other, so they do not count
    // as a refusal of the token.
    if (refused->error.error == "invalid_grant") {
      VOSSEL_LOG(base::kLogInfo, "vossel_transport::auth::oidc::refresh",
                 "OIDC token endpoint at " + issuer + " refused the refresh token: " + described);
      return std::unexpected(not_authenticated());
    }
    return std::unexpected(
        transport_message("OIDC token endpoint at " + issuer + " refused the refresh token grant: " + described));
  }
  // A provider may answer without a new refresh token. The result then carries none; the old one
  // is not filled in here.
  return check_token_answer(std::get<OidcParsed<TokenResponse>>(answer).record);
}

// Logs in with the ID and secret passed by the caller; the client_id of the settings is not used
// in this grant.
TransportResult<GrantedToken> Oidc::client_credentials_grant(std::string_view auth_url, std::string_view caller_client_id,
                                                             std::string_view client_secret) {
  auto doc = resolve_provider(*this, auth_url);
  if (!doc) return std::unexpected(std::move(doc).error());
  std::string scope;
  // Blank entries are skipped, and the scope field is left out altogether when nothing remains.
  // Unlike device_scope_text, this adds no offline_access.
  for (const auto& s : client_credentials_scopes) {
    if (s.empty()) continue;
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // Basic is assumed when the provider lists no methods, and preferred when it lists both. A list
  // of only "client_secret_post" selects the form fields, and one with neither method stops the
  // login before the secret is sent.
  bool basic = true;
  if (const auto& methods = (*doc)->token_endpoint_auth_methods_supported) {
    bool has_basic = false, has_post = false;
    for (const auto& m : *methods) {
      has_basic = has_basic || m == "client_secret_basic";
      has_post = has_post || m == "client_secret_post";
    }
    if (!has_basic && !has_post)
      return std::unexpected(not_supported("login with a client secret against OIDC issuer " + issuer +
                                           ": its token endpoint accepts neither client_secret_basic nor "
                                           "client_secret_post"));
    basic = has_basic;
  }
  FormPairs form{{"grant_type", "client_credentials"}};
  if (!scope.empty()) form.emplace_back("scope", scope);
  std::optional<std::string> authorization;
  if (basic) {
    // Each half is form-encoded before joining, so a colon inside the ID cannot be taken for the
    // separator: ID "a:b" and secret "c" give "a%3Ab:c", which is then Base64-encoded.
    const std::string credentials = form_urlencode(caller_client_id) + ":" + form_urlencode(client_secret);
    authorization = "Basic " + base64_encode(as_bytes(credentials));
  } else {
    // The credentials travel either in the header or in the form, not in both; authorization stays
    // empty on this path.
    form.emplace_back("client_id", std::string(caller_client_id));
    form.emplace_back("client_secret", std::string(client_secret));
  }
  auto answer = parse_oidc_token_response("token request", (*doc)->token_endpoint, form, authorization);
  if (auto* failed = failure_of(answer)) return std::unexpected(failed->error);
  if (auto* refused = std::get_if<OidcRefused>(&answer)) {
    const std::string described = describe_oauth_error(refused->error);
    // Only this code blames the client's ID or secret. Others, such as invalid_scope, are reported
    // as transport messages, so that correct credentials are not made to look wrong.
    if (refused->error.error == "invalid_client") {
      VOSSEL_LOG(base::kLogInfo, "vossel_transport::auth::oidc::client_credentials",
                 "OIDC token endpoint at " + issuer + " refused the credentials of client " + std::string(caller_client_id) +
                     ": " + described);
      return std::unexpected(not_authenticated());
    }
    return std::unexpected(
        transport_message("OIDC token endpoint at " + issuer + " refused the client credentials grant: " + described));
  }
  return check_token_answer(std::get<OidcParsed<TokenResponse>>(answer).record);
}

TransportResult<void> Oidc::revoke_token(std::string_view auth_url, std::string_view token) {
  auto doc = resolve_provider(*this, auth_url);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!(*doc)->revocation_endpoint)
    return std::unexpected(
        not_supported("token revocation at OIDC issuer " + issuer + ": it advertises no revocation endpoint"));
  // The hint is fixed, so this call is intended for refresh tokens.
  const FormPairs form{{"token", std::string(token)}, {"token_type_hint", "refresh_token"}, {"client_id", client_id}};
  auto answer = send_oidc_revocation_request(*(*doc)->revocation_endpoint, form);
  if (!answer) return std::unexpected(answer.error().error);
  // Any 2xx status counts as success, and the body is then not looked at.
  if (answer->status >= 200 && answer->status <= 299) return {};
  const std::string status = std::to_string(answer->status);
  // An error body may echo the request, so the token is masked both as given and as it looks in a
  // form body: "a+b" could come back as "a%2Bb".
  VOSSEL_LOG(base::kLogInfo, "vossel_transport::auth::oidc::revocation",
             "OIDC revocation request answered HTTP " + status + ": " +
                 redacted_excerpt_for_log(answer->body, {std::string(token), form_urlencode(token)}));
  // A body that does not parse as an OAuth error leaves just the status number for the message.
  if (auto refused = parse_oidc_error_response(answer->body))
    return std::unexpected(transport_message("OIDC revocation endpoint at " + issuer +
                                             " refused the request: " + describe_oauth_error(*refused)));
  return std::unexpected(transport_message("OIDC revocation request answered HTTP " + status));
}

// Trades a credential of the caller's stated type for a login at the issuer itself. It ignores
// token_exchange_issuer and names no resource or scope, and the answer must pass
// check_token_answer like any other login grant.
TransportResult<GrantedToken> Oidc::exchange_token(std::string_view auth_url, std::string_view subject_token,
                                                   std::string_view subject_token_type) {
  auto doc = resolve_provider(*this, auth_url);
  if (!doc) return std::unexpected(std::move(doc).error());
  const FormPairs form{{"grant_type", kTokenExchangeGrant},
                       {"client_id", client_id},
                       {"subject_token", std::string(subject_token)},
                       {"subject_token_type", std::string(subject_token_type)},
                       {"requested_token_type", kAccessTokenType}};
  auto answer = parse_oidc_token_response("token exchange", (*doc)->token_endpoint, form, std::nullopt);
  if (auto* failed = failure_of(answer)) return std::unexpected(failed->error);
  if (auto* refused = std::get_if<OidcRefused>(&answer)) {
    const std::string text = "OIDC token exchange at " + issuer + " refused the " +
                             truncate_for_log(subject_token_type) + " credential: " + describe_oauth_error(refused->error);
    if (refused->error.error == "invalid_grant") {
      VOSSEL_LOG(base::kLogInfo, "vossel_transport::auth::oidc::exchange", text);
      return std::unexpected(not_authenticated());
    }
    return std::unexpected(transport_message(text));
  }
  return check_token_answer(std::get<OidcParsed<TokenResponse>>(answer).record);
}

TransportResult<std::string> fill_partition_template(std::string_view name, std::string_view tmpl,
                                                     const PartitionId& id) {
  // Without the placeholder, every partition would yield the same text, and a token would be
  // requested for a target that does not depend on the partition.
  if (tmpl.find("{id}") == std::string_view::npos)
    return std::unexpected(transport_message("the server advertises a " + std::string(name) +
                                             " without {id}, so it names no partition"));
  const std::string hex = fmt_id16_hex(id);
  std::string out;
  // One pass over the template replaces each placeholder and never rescans inserted text. With an
  // ID printed as "0a1b", "p/{id}/x" becomes "p/0a1b/x". Near the end substr returns fewer than 4
  // characters, which simply do not match.
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i, 4) == "{id}") {
      out += hex;
      i += 4;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// Both the issuer here and the login issuer in the allowed list go through exchange_host, so the
// same letter-case rule applies to each. An issuer that does not parse gives an empty host and is
// refused outright.
TransportResult<void> check_token_exchange_host(const std::vector<std::string>& allowed, std::string_view exchange_issuer) {
  const std::string host = exchange_host(exchange_issuer);
  if (!host.empty() && host_in_domains(host, allowed)) return {};
  VOSSEL_LOG(base::kLogError, "vossel_transport::auth::oidc::exchange",
             "Not sending the login token to token exchange host '" + host +
                 "': the token's 'root_domains' claim does not name it");
  return std::unexpected(transport_message(
      "The login token may not be sent to token exchange host '" + host +
      "', which its 'root_domains' claim does not name: have the issuer add '" + host +
      "' to the token's 'root_domains' claim, or set the server's token_exchange_issuer to the login issuer"));
}

// The templates choose the target: resource_template gives Resources, scope_template gives Scope,
// and with neither the target stays None, so the login token is returned without an exchange. Both
// at once are refused, as it would be unclear which one names the partition.
TransportResult<ResourceToken> Oidc::exchange_for_partition(std::string_view auth_url, std::string_view login_token,
                                                            const PartitionId& partition) {
  ExchangeTarget target;
  if (resource_template && scope_template)
    return std::unexpected(transport_message(
        "the server advertises both resource_template and scope_template; exactly one names a partition"));
  if (resource_template) {
    auto filled = fill_partition_template("resource_template", *resource_template, partition);
    if (!filled) return std::unexpected(std::move(filled).error());
    target.kind = ExchangeTarget::Kind::Resources;
    target.resources = {std::move(*filled)};
  } else if (scope_template) {
    auto filled = fill_partition_template("scope_template", *scope_template, partition);
    if (!filled) return std::unexpected(std::move(filled).error());
    target.kind = ExchangeTarget::Kind::Scope;
    target.scope = std::move(*filled);
  }
  return exchange_login_token(*this, auth_url, login_token, target);
}

TransportResult<ResourceToken> Oidc::exchange_for_resources(std::string_view auth_url, std::string_view login_token,
                                                            const std::vector<std::string>& resource_ids) {
  // An empty list or a single blank ID fails the whole call. This is tested before the templates
  // are looked at, so the same mistake is reported even where no exchange would take place.
  bool ok = !resource_ids.empty();
  for (const auto& id : resource_ids) ok = ok && !id.empty();
  if (!ok) return std::unexpected(transport_message("a custom resource exchange needs at least one non-empty resource ID"));
  ExchangeTarget target;
  // The templates are not filled here; their presence only shows that an exchange is wanted. Even
  // with scope_template alone, the IDs are sent as resources. With neither set, the login token
  // comes back unchanged.
  if (resource_template || scope_template) {
    target.kind = ExchangeTarget::Kind::Resources;
    target.resources = resource_ids;
  }
  return exchange_login_token(*this, auth_url, login_token, target);
}

}  // namespace vossel::auth
