#pragma once
// Reading remote URLs: removing credentials, the web address of a remote and
// the hosting service a URL belongs to. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::git {

enum class HostingService : std::uint8_t {
  GitHub,
  GitLab,
  Bitbucket,
  AzureDevOps,
  AzureDevOpsLegacy,
  AwsCodeCommit,
  GoogleCloudSource,
  Other,
};

// An http(s) URL without the user name and password of its authority; every
// other text unchanged.
std::string strip_url_credentials(std::string_view url);

// The display form of a remote URL: trimmed, and without the user
// information of its authority for every "scheme://" URL (ssh tokens as well
// as https passwords). Scp-like "user@host:path" and local paths are kept:
// their user part is a login name, never a secret.
std::string normalize_remote_url(std::string_view url);

// The https web address of a remote (https, ssh, scp-like, Azure DevOps ssh
// forms), or nothing for local paths and unrecognised forms.
std::optional<std::string> remote_web_url(std::string_view url);

// The first hosting service whose host occurs in `url` (case-sensitive; pass a
// lower-cased URL for a case-free answer).
HostingService hosting_service_of(std::string_view url);

}  // namespace tw2::git
