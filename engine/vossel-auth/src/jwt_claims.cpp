#include "vossel/auth/jwt_claims.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "vossel/auth/base64.hpp"

namespace vossel::auth {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                          "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

std::optional<json> segment_json(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  json value = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_uri_scheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !alpha(scheme.front())) return false;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The path of a claim name that is a URI ("https://host/claims/identity").
// The authority ends at the first "/", "?" or "#": a "/claims/identity"
// inside a query or fragment is no path.
bool namespaced_path_is(std::string_view name, std::string_view path) {
  const auto scheme_end = name.find("://");
  if (scheme_end == std::string_view::npos || !is_uri_scheme(name.substr(0, scheme_end))) return false;
  const auto path_start = name.find_first_of("/?#", scheme_end + 3);
  if (path_start == std::string_view::npos || name[path_start] != '/') return false;
  std::string_view rest = name.substr(path_start);
  const auto end = rest.find_first_of("?#");
  return rest.substr(0, end) == path;
}

std::optional<std::vector<std::string>> text_or_list(const json& v) {
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<JWTUserInfo, JwtError> decode_jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected(JwtError{"not three segments"});
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::unexpected(JwtError{"not three segments"});
  auto header = segment_json(token.substr(0, first));
  if (!header || !header->is_object()) return std::unexpected(JwtError{"unreadable header"});
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::unexpected(JwtError{"header names no algorithm"});
  bool known = false;
  for (auto a : kAlgorithms) known = known || alg->get_ref<const std::string&>() == a;
  if (!known) return std::unexpected(JwtError{"unsupported algorithm"});
  auto claims = segment_json(token.substr(first + 1, second - first - 1));
  if (!claims || !claims->is_object()) return std::unexpected(JwtError{"unreadable claims"});

  JWTUserInfo info;
  const json& c = *claims;
  auto text = [&](const char* name, std::string& out) -> bool {
    auto it = c.find(name);
    if (it == c.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("iss", info.iss)) return std::unexpected(JwtError{"claim iss missing or not a text"});
  if (!text("sub", info.sub)) return std::unexpected(JwtError{"claim sub missing or not a text"});
  auto aud = c.find("aud");
  if (aud == c.end()) return std::unexpected(JwtError{"claim aud missing"});
  auto aud_list = text_or_list(*aud);
  if (!aud_list) return std::unexpected(JwtError{"claim aud is not a text or a list of texts"});
  info.aud = std::move(*aud_list);
  auto exp = c.find("exp");
  if (exp == c.end()) return std::unexpected(JwtError{"claim exp missing"});
  if (exp->is_number_unsigned()) {
    info.exp = exp->get<std::uint64_t>();
  } else {
    return std::unexpected(JwtError{"claim exp is not a non-negative integer"});
  }
  for (auto it = c.begin(); it != c.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    // Providers send optional claims they have no value for as null.
    if (v.is_null()) continue;
    if (key == "name") {
      if (!v.is_string()) return std::unexpected(JwtError{"claim name is not a text"});
      info.name = v.get<std::string>();
    } else if (key == "preferred_username") {
      if (!v.is_string()) return std::unexpected(JwtError{"claim preferred_username is not a text"});
      info.preferred_username = v.get<std::string>();
    } else if (key == "is_service_account") {
      if (!v.is_boolean()) return std::unexpected(JwtError{"claim is_service_account is not a boolean"});
      info.is_service_account = v.get<bool>();
    } else if (key == "identity") {
      info.has_identity = true;
      if (v.is_string()) info.identity = v.get<std::string>();
    } else if (key == "root_domains") {
      auto list = text_or_list(v);
      if (!list) return std::unexpected(JwtError{"claim root_domains is not a text or a list of texts"});
      info.root_domains = std::move(*list);
    } else if (namespaced_path_is(key, "/claims/identity")) {
      // Of several namespaced claims the first text names the user; one
      // that is not a text is passed over for a later text.
      if (info.namespaced_identity) continue;
      if (!v.is_string() && info.has_namespaced_identity) continue;
      info.has_namespaced_identity = true;
      info.namespaced_identity_claim = key;
      if (v.is_string()) info.namespaced_identity = v.get<std::string>();
    } else if (namespaced_path_is(key, "/claims/root_domains")) {
      auto list = text_or_list(v);
      if (!list) return std::unexpected(JwtError{"namespaced root_domains claim is not a text or a list of texts"});
      info.namespaced_root_domains.insert(info.namespaced_root_domains.end(), list->begin(), list->end());
    }
  }
  return info;
}

IdentityClaim token_identity_claim(const JWTUserInfo& info) {
  // A candidate that is not a text names nobody: taking it would leave an
  // empty identity while a later candidate names the user.
  if (info.identity) return {"identity", *info.identity};
  if (info.namespaced_identity) return {info.namespaced_identity_claim, *info.namespaced_identity};
  return {"sub", info.sub};
}

std::vector<std::string> token_root_domains(const JWTUserInfo& info) {
  std::vector<std::string> out = info.root_domains;
  out.insert(out.end(), info.namespaced_root_domains.begin(), info.namespaced_root_domains.end());
  return out;
}

std::expected<TokenClaims, JwtError> read_token_claims(std::string_view token) {
  auto info = decode_jwt_claims(token);
  if (!info) return std::unexpected(info.error());
  TokenClaims out;
  out.identity = token_identity_claim(*info).identity;
  out.display_name = info->name.value_or("");
  out.token = std::string(token);
  out.user_name = info->preferred_username.value_or("");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  out.expiry_ms = info->exp > kMax / 1000 ? kMax : info->exp * 1000;
  out.is_service_account = info->is_service_account.value_or(false);
  return out;
}


}  // namespace vossel::auth
