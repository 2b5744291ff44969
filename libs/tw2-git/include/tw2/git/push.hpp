#pragma once
// Publishing one branch (or the checked-out HEAD) to a remote.
//
// Before git runs, a push that would publish submodule commits nobody else
// can fetch is refused (SubmodulesNotPushed). A push naming neither a branch
// nor an upstream request is "guarded": it pushes the checked-out branch
// explicitly to the same-name branch it tracks on that remote, and refuses
// when there is no such tracking and the remote has push refspecs of its own
// (git would otherwise push whatever those name).
//
// The push runs with the runner's fixed options and environment only and
// has no time limit (a large LFS upload may take hours); cancelling the
// operation ends it. Blocks; call from a worker thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct PushRequest {
  std::optional<std::string> remote;  // absent: "origin"
  std::optional<std::string> branch;  // absent: the checked-out branch
  bool force = false;
  bool set_upstream = false;
};

// The push's arguments after the runner's prefix, for a known branch B (absent: none found) and the
// upstream refspec found for a guarded push. Pure.
std::vector<std::string> build_push_args(const PushRequest& request, const std::optional<std::string>& branch,
                                         const std::optional<std::string>& upstream_refspec);

// The git command of the push: the runner's command for `dir` with
// build_push_args, made non-interactive like a fetch, with no time-out.
GitCommand build_push_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                              const PushRequest& request, const std::optional<std::string>& branch,
                              const std::optional<std::string>& upstream_refspec);

// Errors: Internal for a remote or branch text git could read as an option or
// a refspec ("-x", ":x", "+x", "a:b"); SubmodulesNotPushed; the refusals of a
// guarded push without a same-name upstream (exit code 1, no class); the
// classified failure of git (NonFastForward, PreReceiveHookDeclined, ...; a
// refusing pre-push hook is told to the user in the hook's words, cut to
// 4 KiB); Cancelled.
GitExpected<void> git_push_with_upstream(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                         const PushRequest& request, const ProgressRelay& progress);

// `config --get <key>` trimmed; nothing when unset, empty or failed.
std::optional<std::string> git_config_get_value(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                std::string_view key);

// True for the kinds the user can fix on their side and retry in place:
// credentials, repository access, index and operation state, non-fast-forward,
// LFS locks and files in use.
bool git_error_kind_in_set(const GitErrorKind& kind);

}  // namespace tw2::git
