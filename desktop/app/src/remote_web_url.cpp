#include "tw2/desktop/remote_web_url.hpp"

#include <re2/re2.h>

#include "tw2/git/text.hpp"

namespace tw2::desktop {

namespace {

std::string drop_user(std::string_view authority) {
  auto at = authority.rfind('@');
  return std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
}

std::string tidy_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  return std::string(path);
}

std::string join(std::string_view scheme, const std::string& host, const std::string& path) {
  std::string out = std::string(scheme) + "://" + host;
  if (!path.empty()) out += "/" + path;
  return out;
}

// The text comes from outside and may be very long, so the patterns run on
// RE2, whose matching does not recurse per character. Latin-1 keeps the
// matching bytewise, whatever the text's encoding.
RE2::Options bytewise() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

std::optional<std::string> azure(std::string_view text) {
  // One pattern per SSH host of the service; the whole text must match.
  static const RE2 current(R"((?:ssh://)?[^@/]+@ssh\.dev\.azure\.com(?::22)?[:/]v3/([^/]+)/([^/]+)/([^/]+?)(?:\.git)?/?)",
                           bytewise());
  static const RE2 legacy(R"((?:ssh://)?[^@/]+@vs-ssh\.visualstudio\.com(?::22)?[:/]v3/([^/]+)/([^/]+)/([^/]+?)(?:\.git)?/?)",
                          bytewise());
  std::string org, project, repo;
  if (RE2::FullMatch(text, current, &org, &project, &repo))
    return "https://dev.azure.com/" + org + "/" + project + "/_git/" + repo;
  if (RE2::FullMatch(text, legacy, &org, &project, &repo))
    return "https://" + org + ".visualstudio.com/" + project + "/_git/" + repo;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> remote_web_url(std::string_view remote) {
  // Addresses pasted from web pages bring no-break and other Unicode spaces.
  std::string_view text = tw2::git::trim(remote);
  if (text.empty() || text.starts_with("file://")) return std::nullopt;
  if (auto a = azure(text)) return a;
  for (std::string_view scheme : {"http", "https"}) {
    std::string prefix = std::string(scheme) + "://";
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return join(scheme, drop_user(authority), tidy_path(path));
  }
  if (text.starts_with("ssh://")) {
    std::string_view rest = text.substr(6);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host = drop_user(rest.substr(0, slash));
    host = host.substr(0, host.find(':'));
    if (host.empty()) return std::nullopt;
    return join("https", host, tidy_path(rest.substr(slash)));
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host = drop_user(text.substr(0, colon));
  if (host.empty()) return std::nullopt;
  std::string_view path = text.substr(colon + 1);
  // Another scheme ("git://", an upper-case "HTTPS://") reads as host:path,
  // and its authority would carry a user's password or token into the link.
  std::string kept;
  if (path.starts_with("//")) {
    const std::string_view rest = path.substr(2);
    const auto slash = rest.find('/');
    kept = "//" + drop_user(rest.substr(0, slash));
    if (slash != std::string_view::npos) kept += rest.substr(slash);
    path = kept;
  }
  return join("https", host, tidy_path(path));
}

}  // namespace tw2::desktop
