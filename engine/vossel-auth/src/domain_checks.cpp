#include "vossel/auth/domain_checks.hpp"

#include "vossel/auth/url.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/debug_form.hpp"

#include <utility>

namespace vossel::auth {

bool host_in_domains(std::string_view host, const std::vector<std::string>& domains) {
  for (std::string_view d : domains) {
    if (!d.empty() && d.front() == '.') d.remove_prefix(1);
    if (host == d) return true;
    // An empty domain (a record built from a URL without a host, or "."
    // alone) would otherwise admit every host written with a final dot.
    if (d.empty()) continue;
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

namespace {
// The URL standard serialises a domain in lowercase; the parser keeps the
// letter case as written, and hosts are then compared byte for byte.
std::string lowercase_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}
}  // namespace

std::string url_host(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? lowercase_ascii(std::move(parsed->host)) : std::string();
}

std::optional<std::string> audience_domain(std::string_view audience) {
  if (audience.find("://") != std::string_view::npos) {
    auto parsed = parse_url(audience);
    if (parsed && parsed->scheme == "https" && !parsed->host.empty()) return lowercase_ascii(std::move(parsed->host));
    return std::nullopt;
  }
  std::string_view candidate = audience;
  if (candidate.ends_with('.')) candidate.remove_suffix(1);
  if (candidate.find('.') == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= candidate.size()) {
    const auto dot = candidate.find('.', start);
    const std::string_view label = candidate.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return std::nullopt;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(audience);
}

std::vector<std::string> token_acceptable_domains(const JWTUserInfo& claims) {
  std::vector<std::string> out;
  for (const auto& d : token_root_domains(claims))
    if (!d.empty()) out.push_back(d);
  if (!out.empty()) return out;
  for (const auto& a : claims.aud)
    if (auto d = audience_domain(a)) out.push_back(*d);
  return out;
}

namespace {
// The domains come from the token's claims: quotes, backslashes and control
// characters are escaped so that a claim can neither end its quoted entry
// early nor start a forged log line.
std::string debug_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += error_set::quote_debug_text(list[i]);
  }
  return out + "]";
}
}  // namespace

TransportResult<void> check_token_domains(const JWTUserInfo& claims, std::string_view host) {
  const auto domains = token_acceptable_domains(claims);
  if (domains.empty())
    return std::unexpected(transport_message(
        "JWT names no domain it may be sent to: have the issuer add a 'root_domains' claim, or set the token audience "
        "to the deployment's https URL or domain"));
  if (host_in_domains(host, domains)) return {};
  VOSSEL_LOG(base::kLogInfo, kJwtTarget,
             "JWT acceptable domains '" + debug_list(domains) + "' does not contain '" + std::string(host) +
                 "' - forbidding JWT leak");
  return std::unexpected(transport_message("JWT does not specify remote domain '" + std::string(host) + "'"));
}

}  // namespace vossel::auth
