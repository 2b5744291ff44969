#include "tw2/git/remote_url.hpp"

#include <re2/re2.h>

#include "hosts.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Remote URLs come from config files in any encoding; as UTF-8 a byte that
// is not valid would match no class and the URL would lose its Azure form.
RE2::Options bytewise() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& azure_ssh() {
  static const RE2 re(R"(^(?:ssh://)?[^@/]+@ssh\.dev\.azure\.com(?::22)?[:/]v3/([^/]+)/([^/]+)/([^/]+?)(?:\.git)?/?$)",
                      bytewise());
  return re;
}

const RE2& azure_legacy_ssh() {
  static const RE2 re(
      R"(^(?:ssh://)?[^@/]+@vs-ssh\.visualstudio\.com(?::22)?[:/]v3/([^/]+)/([^/]+)/([^/]+?)(?:\.git)?/?$)",
      bytewise());
  return re;
}

std::string web_address(std::string_view scheme, std::string_view host, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (!path.empty()) out += "/" + std::string(path);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string strip_url_credentials(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::string(url);
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, sep)) + "://" + std::string(rest.substr(at + 1));
}

std::string normalize_remote_url(std::string_view raw) {
  const std::string_view url = trim(raw);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  const std::string_view scheme = url.substr(0, sep);
  if (!is_ascii_letter(scheme.front())) return std::string(url);
  for (char c : scheme)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::string(url);
  // The user information (a user name, a password or a token) ends at the
  // authority's last '@'; the authority ends at the first '/', '?' or '#'.
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(scheme) + "://" + std::string(rest.substr(at + 1));
}

std::optional<std::string> remote_web_url(std::string_view raw) {
  const std::string_view url = trim(raw);
  if (url.empty() || url.starts_with("file://")) return std::nullopt;
  std::string org, project, repo;
  if (RE2::FullMatch(url, azure_ssh(), &org, &project, &repo))
    return std::string(hosts::kAzureHttpsRoot) + "/" + org + "/" + project + "/_git/" + repo;
  if (RE2::FullMatch(url, azure_legacy_ssh(), &org, &project, &repo))
    return "https://" + org + std::string(hosts::kAzureLegacyDomain) + "/" + project + "/_git/" + repo;
  if (url.starts_with("http://") || url.starts_with("https://")) {
    const std::string clean = strip_url_credentials(url);
    const auto sep = clean.find("://");
    const std::string_view scheme = std::string_view(clean).substr(0, sep);
    const std::string_view rest = std::string_view(clean).substr(sep + 3);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return web_address(scheme, host, path);
  }
  if (url.starts_with("ssh://")) {
    const std::string_view rest = url.substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    if (host.empty()) return std::nullopt;
    return web_address("https", host, rest.substr(slash + 1));
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view before = url.substr(0, colon);
  const std::string_view after = url.substr(colon + 1);
  if (before.find('/') != std::string_view::npos || before.find('\\') != std::string_view::npos) return std::nullopt;
  // "git://user:token@host/r" is an address of another scheme, not host "git":
  // read as scp it would put the credentials into the web link.
  if (after.starts_with("//")) return std::nullopt;
  // A drive letter ("C:\work", "C:/work") is a local path, not a host.
  if (before.size() == 1 && is_ascii_letter(before[0]) &&
      (after.starts_with("\\") || after.starts_with("/")))
    return std::nullopt;
  if (auto at = before.rfind('@'); at != std::string_view::npos) before = before.substr(at + 1);
  if (before.empty()) return std::nullopt;
  return web_address("https", before, after);
}

HostingService hosting_service_of(std::string_view url) {
  if (contains(url, hosts::kGitHub)) return HostingService::GitHub;
  if (contains(url, hosts::kGitLab)) return HostingService::GitLab;
  if (contains(url, hosts::kBitbucket)) return HostingService::Bitbucket;
  if (contains(url, hosts::kAzureWeb) || contains(url, hosts::kAzureSsh)) return HostingService::AzureDevOps;
  if (contains(url, hosts::kAzureLegacyDomain) || contains(url, hosts::kAzureLegacySsh))
    return HostingService::AzureDevOpsLegacy;
  if (contains(url, hosts::kAwsCodeCommit)) return HostingService::AwsCodeCommit;
  if (contains(url, hosts::kGoogleSource)) return HostingService::GoogleCloudSource;
  return HostingService::Other;
}

}  // namespace tw2::git
