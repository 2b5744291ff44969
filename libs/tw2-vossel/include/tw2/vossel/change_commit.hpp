#pragma once
// The commit step of a submit: checks the working copy, runs the commit
// hooks, applies the ignore choices, rebuilds the staged state so that it
// holds exactly the paths to commit (plain staging and recorded moves),
// commits with metadata naming the user, retries once with the server
// allowed when local content is missing, and hands over to the service's
// after-commit work. It never pushes.
//
// The whole step must run inside `run_vossel_backend_op` (the local-only
// scope). Blocking; cancellation is the progress handle's token: a pending
// engine call is awaited, never abandoned, and once the staged state has
// been emptied any cancellation or failure before the revision exists stages
// the previous selection again, so the staged state is as it was before the
// step and no file is touched.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

inline constexpr std::string_view kCreatedByKey = "created-by";
inline constexpr std::string_view kCommittedByKey = "committed-by";
inline constexpr std::string_view kTarnwickUserKey = "Tarnwick-User";

struct CommitChangesRequest {
  std::string message;
  std::vector<std::string> paths;           // as the caller gives them
  std::vector<std::string> ignore_accept;   // `ignoreAccept`
  std::vector<std::string> ignore_decline;  // `ignoreDecline`
  // The part of the submit's progress handed down (its sender reports the
  // whole step's 0 to 100 %: unstaging 0–5 %, staging 5–80 %, the commit
  // 80–100 %); its token cancels the step.
  LogScope progress;
};

// Source → destination pairs to stage as moves, and the plain paths, in the
// commit list's order. Paths compare component by component.
struct CommitListSplit {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
  std::vector<std::filesystem::path> plain;
};
CommitListSplit split_commit_list(const std::vector<std::string>& commit_list,
                                  const std::map<std::filesystem::path, std::filesystem::path>& recorded_moves);

// The new revision as 64 lowercase hex digits. Failures: `NothingToCommit`
// for no paths or nothing staged; `MergeInProgress` for a merge in progress
// or a conflicted entry; a hook's failure; `Internal` with the ignore
// block's text; the failure of unstage-all, stage, stage-move or the commit
// (classified); `Internal` "commit emitted no revision event"; the
// after-commit work's failure (the revision then exists); `Cancelled`.
std::expected<std::string, vcs::VcsError> vossel_backend_commit_changes(VosselServiceHooks& service,
                                                                        const CommitChangesRequest& request);

}  // namespace tw2::vossel
