/*
 * Keeps the service hosts as compile-time string views in one place, so code that compares them
 * shares a single spelling.
 */
#pragma once
// Host names and domains that the hosting services publish for Git access.

#include <string_view>

namespace tw2::git::hosts {

inline constexpr std::string_view kGitHub = "github.com";
inline constexpr std::string_view kGitLab = "gitlab.com";
inline constexpr std::string_view kBitbucket = "bitbucket.org";
inline constexpr std::string_view kAzureWeb = "dev.azure.com";
inline constexpr std::string_view kAzureWebNoCom = "dev.azure";
inline constexpr std::string_view kAzureSsh = "ssh.dev.azure.com";
// The leading dot makes this a suffix to match: "org.visualstudio.com" ends with it,
// "notvisualstudio.com" does not.
inline constexpr std::string_view kAzureLegacyDomain = ".visualstudio.com";
inline constexpr std::string_view kAzureLegacySsh = "vs-ssh.visualstudio.com";
inline constexpr std::string_view kAwsCodeCommit = "amazonaws.com";
inline constexpr std::string_view kGoogleSource = "source.developers.google.com";

inline constexpr std::string_view kAzureHttpsRoot = "https://dev.azure.com";
// The asterisk stands for a varying label, so this is no address to open.
inline constexpr std::string_view kAzureLegacyHttpsPattern = "https://*.visualstudio.com";

}  // namespace tw2::git::hosts
