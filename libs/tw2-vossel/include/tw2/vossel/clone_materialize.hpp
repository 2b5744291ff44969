#pragma once
// Bringing a new or re-cloned project's folder into its version-controlled
// state: left as it is, cloned from a remote (Vossel or git), bound to a
// repository created on a Vossel server, or made a new local repository
// (Vossel or git). Blocks the calling thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"

namespace tw2::vossel {

// Refreshes the sign-in for a server URL: nothing, or the failure's text.
// May block; called at most once per materialisation step.
using SignInRefresh = std::function<std::expected<void, std::string>(const std::string& server_url)>;

// The provider's clone (the Vossel service's): URL, folder, the two clone
// options and the log scope. When the request carries none, the folder is
// cloned with `backend_clone` under the request's identity and no view.
using ProviderClone = std::function<std::expected<void, vcs::VcsError>(
    const std::string& url, const std::filesystem::path& folder, bool first_option, bool second_option,
    const LogScope& log_scope)>;

struct ServerTarget {
  std::string server_url;
  std::array<std::uint8_t, 16> repository_id{};
};

struct MaterializeRequest {
  std::optional<ServerTarget> server_target;
  std::optional<std::string> clone_url;
  std::filesystem::path folder;
  LogScope log_scope;
  std::optional<git::GitRunnerHandles> git_runner;  // none: this build has no Git support
  SignInRefresh sign_in_refresh;                    // empty: no hook
  bool vossel = false;                              // set whenever a server target is given
  bool clone_first_option = false;                  // handed to the provider's clone unchanged
  bool clone_second_option = false;
  bool existing_repository = false;
  ProviderClone provider_clone;  // empty: the back end's own clone
  // The identity the back end's own clone and the server creation run
  // under, asked before each attempt (so a sign-in between them counts); no
  // function or an empty answer: "tw2". A signed-in user's name makes the
  // calls carry that user's token.
  std::function<std::string()> identity;
};

inline constexpr std::string_view kMaterializeBothTargets =
    "materialize got both a clone URL and a server to create on";
inline constexpr std::string_view kNoGitSupport = "this build of Tarnwick has no Git support";
inline constexpr std::string_view kRepositoryCannotBeOpened =
    "That repository could not be opened. It may not exist, or this account may not have access to it.";

// True when `url`, trimmed and lower-cased in ASCII, begins with "vossel://",
// "vossels://", "grpc://" or "grpcs://".
bool is_vossel_remote_url(std::string_view url);
// For a Vossel URL: whether the last segment of its path (after the host,
// trailing "/" dropped) differs, ignoring ASCII case, from `name` trimmed.
// False for any other URL and for one whose path has no segment.
bool remote_repository_name_differs(std::string_view url, std::string_view name);

// For a command failure with a source and exit code 17: the same failure
// (message and exit code kept) with a `VosselCallFailure` source of status
// 17 and "That repository could not be opened. ..."; any other error as it is.
vcs::VcsError map_repository_access_failure(vcs::VcsError error);

// The decision, in order: both a clone URL and a server target: `Internal`
// "materialize got both ..."; the existing-repository flag: success, the
// folder untouched; a clone URL: a Vossel URL through the provider's clone
// with the sign-in retry (after it, a failure with exit code 17 gets the
// "could not be opened" source when a hook was given), any other URL through
// git ("this build of Tarnwick has no Git support" without a runner); no
// clone URL: the folder and its parents are created (`Io` on failure), then
// "create-on-server" with the sign-in retry, "create", or "git init".
//
// Sign-in retry: a failure that is an authorization failure, with a hook,
// refreshes the sign-in for the server URL; a failed refresh gives `Internal`
// with its text; a successful one runs the step once more, and that result
// stands. No third attempt. A cancel taken while the sign-in was refreshed
// gives `Cancelled` and no second attempt.
std::expected<void, vcs::VcsError> materialize_project_folder(const MaterializeRequest& request);

}  // namespace tw2::vossel
