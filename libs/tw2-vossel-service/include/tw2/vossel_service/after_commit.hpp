#pragma once
// The steps after every commit of a Vossel project: the operation stops
// being cancellable, the tree is reloaded, the project's after-commit hooks
// run in order, the changes and the history are reloaded, and [1 changes,
// 3 tree] is published.
//
// Once the engine has committed, the commit is done: a failed reload or a
// failed hook does not turn it into a failure. Each such failure is logged as
// a warning and returned in the report, so the caller can tell the user that
// the view may be out of date.

#include <expected>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel_service {

class VosselServiceBridge;

struct AfterCommitReport {
  // One line per failed step ("tree refresh: {}", "after_commit hook: {}",
  // "changes refresh: {}", "history refresh: {}").
  std::vector<std::string> refresh_warnings;
};

// Blocks until the steps are done. Logs each failure at warning level, target
// "app": "vossel: tree refresh after a commit failed", "vossel: after_commit
// hook failed", "vossel: changes refresh after a commit failed", "vossel:
// history refresh after a commit failed", fields `repo` and `error`.
AfterCommitReport run_after_commit_report(VosselServiceBridge& bridge, const vossel::CommitHookContext& context,
                                          const std::string& revision, const std::vector<std::string>& committed_paths,
                                          const vossel::LogScope& progress);

// The back end's after-commit work: the report's steps; always succeeds.
std::expected<void, vcs::VcsError> run_after_commit_steps(VosselServiceBridge& bridge,
                                                          const vossel::CommitHookContext& context,
                                                          const std::string& revision,
                                                          const std::vector<std::string>& committed_paths,
                                                          const vossel::LogScope& progress);

}  // namespace tw2::vossel_service
