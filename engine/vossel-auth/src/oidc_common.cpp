// The steps every OIDC operation shares.

#include <chrono>
#include <limits>

#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/log_text.hpp"
#include "vossel/auth/oidc_flows.hpp"
#include "vossel/auth/url.hpp"

namespace vossel::auth {

std::string fmt_id16_hex(const PartitionId& id) { return error_set::to_lower_hex(id.data(), id.size()); }

// Depends on how refresh_grant words its errors: it reports Disconnected for a token that was not
// sent, and rewrites a break after sending as a plain transport message, which lands in Other.
// Passing that break through as Disconnected would make a possibly spent token look unused.
RefreshFailure classify_refresh_failure(const TransportError& error) {
  if (error.is<error_set::Disconnected>()) return RefreshFailure::NotSent;
  if (error.is<error_set::NotAuthenticated>()) return RefreshFailure::Refused;
  return RefreshFailure::Other;
}

// Code and description are cut separately, so a long code does not crowd out the description.
std::string describe_oauth_error(const ErrorResponse& error) {
  std::string out = truncate_for_log(error.error);
  if (error.error_description && !error.error_description->empty())
    out += ": " + truncate_for_log(*error.error_description);
  return out;
}

TransportResult<void> Oidc::check_auth_url(std::string_view auth_url) const {
  std::string_view rest = auth_url;
  if (rest.size() > 4 && rest.starts_with("oidc+")) rest.remove_prefix(5);
  if (rest != issuer)
    return std::unexpected(transport_message("auth URL names OIDC issuer " + std::string(rest) +
                                             ", but the selected provider is " + issuer));
  return {};
}

// Joins the scopes with single spaces, skipping blanks, and adds offline_access once if it is not
// listed: {"openid", "", "profile"} gives "openid profile offline_access".
std::string Oidc::device_scope_text() const {
  std::vector<std::string> list = scopes;
  bool offline = false;
  for (const auto& s : list) offline = offline || s == "offline_access";
  if (!offline) list.push_back("offline_access");
  std::string out;
  for (const auto& s : list) {
    if (s.empty()) continue;
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

SharedOidcFlows build_oidc_flows(const Oidc& settings) { return std::make_shared<Oidc>(settings); }

// The last step of the grants that yield a GrantedToken. It succeeds only for a Bearer token whose
// claims decode and name an identity, so user_id is not empty on success.
TransportResult<GrantedToken> check_token_answer(const TokenResponse& answer) {
  if (!equals_ignore_ascii_case(answer.token_type, "bearer"))
    return std::unexpected(transport_message("OIDC token endpoint issued a token of type '" +
                                             truncate_for_log(answer.token_type) + "'; only Bearer is supported"));
  auto access = decode_jwt_claims(answer.access_token);
  if (!access) return std::unexpected(transport_message("OIDC access token is not a JWT carrying the standard claims"));
  const IdentityClaim who = token_identity_claim(*access);
  if (who.identity.empty())
    return std::unexpected(transport_message("OIDC access token names no one: its identity claim '" + who.claim +
                                             "' is empty, null or not a string"));
  std::optional<JWTUserInfo> id_token;
  if (answer.id_token) {
    // An ID token that does not decode is dropped without failing the grant, since it only serves
    // to supply a display name.
    if (auto decoded = decode_jwt_claims(*answer.id_token)) id_token = std::move(*decoded);
  }
  GrantedToken out;
  out.access_token = answer.access_token;
  out.user_id = who.identity;
  // The ID token is asked first and the access token only if no name was found; within each, name
  // goes before preferred_username. The display name may still end up empty.
  for (const JWTUserInfo* claims : {id_token ? &*id_token : nullptr, &*access}) {
    if (!claims || !out.display_name.empty()) continue;
    if (claims->name && !claims->name->empty()) out.display_name = *claims->name;
    else if (claims->preferred_username && !claims->preferred_username->empty()) out.display_name = *claims->preferred_username;
  }
  out.refresh_token = answer.refresh_token;
  out.scope = answer.scope;
  constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
  // Seconds become milliseconds with saturation: 1700000000 gives 1700000000000, while a value too
  // large to multiply gives the maximum instead of wrapping round to an early expiry.
  out.expiry_ms = access->exp > kMaxU / 1000 ? kMaxU : access->exp * 1000;
  if (answer.refresh_token) {
    // refresh_token_expires_in wins whenever it is present, even as zero. A zero or missing
    // lifetime leaves refresh_expiry_ms as it was initialised.
    const auto lifetime = answer.refresh_token_expires_in ? answer.refresh_token_expires_in : answer.refresh_expires_in;
    if (lifetime && *lifetime != 0) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      // The sum is formed in 128 bits so that a huge lifetime cannot wrap before the clamp below;
      // a clock set before the epoch counts as 0.
      const unsigned __int128 sum = static_cast<unsigned __int128>(now < 0 ? 0 : now) +
                                    static_cast<unsigned __int128>(*lifetime) * 1000u;
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
      out.refresh_expiry_ms = sum > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<std::int64_t>(sum);
    }
  }
  return out;
}

}  // namespace vossel::auth
