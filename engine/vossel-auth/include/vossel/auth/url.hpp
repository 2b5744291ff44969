#pragma once
// The parts of a URL that the authentication code judges (scheme, user
// information, host, port, query, fragment), read by libcurl's URL parser.
// Any scheme is accepted ("zez-auth", "oidc+https" ...). A host is kept as
// written; an IPv6 address keeps its brackets ("[::1]") and its zone
// ("[fe80::1%eth0]" for "[fe80::1%25eth0]").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vossel::auth {

struct ParsedUrl {
  std::string text;  // the URL as the parser normalised it
  std::string scheme;
  std::string host;  // empty when the URL has none
  std::optional<std::uint16_t> port;  // only when written
  bool has_user = false;
  bool has_password = false;
  bool has_query = false;
  bool has_fragment = false;

  // The port in use: the written one, else the scheme's default (443 https,
  // 80 http; 0 for other schemes).
  std::uint16_t effective_port() const;
  // ASCII serialisation of the origin: scheme "://" host in lowercase, then ":" port when
  // the port is not the scheme's default; "null" without a host or for a scheme other
  // than http, https, ws, wss and ftp.
  std::string origin() const;
};

std::optional<ParsedUrl> parse_url(std::string_view text);

// `text` without the user information of its authority (a name, a password
// or a token before the last "@" ahead of the first "/", "?" or "#"); a text
// without "://" comes back unchanged. Errors and log lines name an address in
// this form, whether it parses or not.
std::string without_user_info(std::string_view text);

// `location` resolved against `base`; nullopt when either does not parse.
std::optional<std::string> resolve_url(std::string_view base, std::string_view location);

// "localhost" in any letter case, an IPv4 address whose first octet is 127,
// or the IPv6 address ::1.
bool is_loopback_host(std::string_view host);

// A URL with no user name or password that uses https, or, when
// `allow_loopback_http`, http to a loopback host.
bool is_secure_provider_url(const ParsedUrl& url, bool allow_loopback_http);
// http to a loopback host.
bool is_loopback_http_url(const ParsedUrl& url);

// Starts with "http:" in any ASCII letter case.
bool starts_with_http_scheme(std::string_view text);

// Lowercase comparison of ASCII letters only.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace vossel::auth
