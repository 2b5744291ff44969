#include "vossel/auth/url.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vossel::auth {
namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_http_scheme(std::string_view text) {
  return text.size() >= 5 && equals_ignore_ascii_case(text.substr(0, 5), "http:");
}

std::uint16_t ParsedUrl::effective_port() const {
  if (port) return *port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::string ParsedUrl::origin() const {
  // Only the schemes with a tuple origin (HTML standard) serialise as one;
  // every other URL has an opaque origin.
  static constexpr std::pair<std::string_view, std::uint16_t> kTupleSchemes[] = {
      {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};
  const auto* known = std::find_if(std::begin(kTupleSchemes), std::end(kTupleSchemes),
                                   [&](const auto& s) { return s.first == scheme; });
  if (host.empty() || known == std::end(kTupleSchemes)) return "null";
  // Host names compare without letter case: "IdP.example" and "idp.example"
  // are one origin, and the serialisation names it in lowercase.
  std::string out = scheme + "://";
  for (char c : host) out += lower(c);
  if (port && *port != known->second) out += ":" + std::to_string(*port);
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle u;
  const std::string owned(text);
  if (curl_url_set(u.h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  ParsedUrl out;
  out.text = part(u.h, CURLUPART_URL).value_or(owned);
  out.scheme = part(u.h, CURLUPART_SCHEME).value_or("");
  for (char& c : out.scheme) c = lower(c);
  out.host = part(u.h, CURLUPART_HOST).value_or("");
  // curl hands the zone of a link-local address apart; without it the
  // address names no interface and a connect to a LAN server fails. Kept in
  // the form the resolvers read ("%eth0", not "%25eth0").
  if (auto zone = part(u.h, CURLUPART_ZONEID); zone && out.host.ends_with(']'))
    out.host.insert(out.host.size() - 1, "%" + *zone);
  if (auto p = part(u.h, CURLUPART_PORT)) {
    try {
      const unsigned long v = std::stoul(*p);
      if (v > 65535) return std::nullopt;
      out.port = static_cast<std::uint16_t>(v);
    } catch (...) {
      return std::nullopt;
    }
  }
  out.has_user = part(u.h, CURLUPART_USER).has_value();
  out.has_password = part(u.h, CURLUPART_PASSWORD).has_value();
  out.has_query = part(u.h, CURLUPART_QUERY).has_value();
  // curl reports no fragment for a bare trailing "#"; an empty fragment is
  // still one, and the text holds '#' only as the fragment's start.
  out.has_fragment = part(u.h, CURLUPART_FRAGMENT).has_value() || owned.find('#') != std::string::npos;
  return out;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view location) {
  UrlHandle u;
  const std::string b(base), l(location);
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, l.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return part(u.h, CURLUPART_URL);
}

std::string without_user_info(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  const std::string_view rest = text.substr(sep + 3);
  const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, sep + 3)) + std::string(rest.substr(at + 1));
}

bool is_loopback_host(std::string_view host) {
  if (equals_ignore_ascii_case(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool is_loopback_http_url(const ParsedUrl& url) { return url.scheme == "http" && is_loopback_host(url.host); }

bool is_secure_provider_url(const ParsedUrl& url, bool allow_loopback_http) {
  if (url.has_user || url.has_password) return false;
  if (url.scheme == "https") return !url.host.empty();
  return allow_loopback_http && is_loopback_http_url(url);
}

}  // namespace vossel::auth
