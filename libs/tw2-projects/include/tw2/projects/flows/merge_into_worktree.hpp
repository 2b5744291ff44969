#pragma once
// Merging a branch into the current branch of a Git repository, with the
// two decisions the user makes in advance: commit blocking local changes
// first (with a given message) and merge once more, and remove the merged
// branch's linked worktree after a clean merge. Blocks on git runs; call
// from the operation's worker thread. Keeps no state between calls.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw2/git_service/actions/merge_into_current.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/projects/flows/flow_context.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::projects {

// Success: whether parts of the worktree's folder stayed on disk.
using WorktreeRemoval = std::expected<bool, vcs::VcsError>;

namespace merge_flow_outcomes {
struct Merged {
  git_service::MergeOutcome merge;
  std::optional<std::string> committed_id;
  std::optional<WorktreeRemoval> worktree_removal;  // absent: none attempted
};
struct NeedsCommitFirst { std::vector<std::string> paths; };
struct StillOverlapping {
  std::vector<std::string> paths;
  std::string committed_id;
};
struct FailedAfterCommit {
  std::string committed_id;
  vcs::VcsError error;
};
}  // namespace merge_flow_outcomes
using MergeFlowOutcome = std::variant<merge_flow_outcomes::Merged, merge_flow_outcomes::NeedsCommitFirst,
                                      merge_flow_outcomes::StillOverlapping, merge_flow_outcomes::FailedAfterCommit>;

// Asked before a worktree is removed by force, after git refused to remove
// it plainly (it holds uncommitted or untracked work); true: force.
using ConfirmForcedRemoval = std::function<bool(const std::string& worktree_path)>;

struct MergeIntoWorktreeRequest {
  std::string source;
  git_service::MergeStrategy strategy = git_service::MergeStrategy::Merge;
  std::optional<std::string> commit_message;
  std::optional<std::string> worktree_path;  // relative: from the repository's folder
  ConfirmForcedRemoval confirm_force;  // empty: never force
};

// Fails only when the first merge fails for another reason than blocking
// local changes, or when the commit-first step fails. Every refusal or
// failure of the worktree removal is carried in `Merged`.
std::expected<MergeFlowOutcome, vcs::VcsError> merge_into_worktree(git_service::GitRepoService& service,
                                                                   const MergeIntoWorktreeRequest& request,
                                                                   const FlowContext& context);

// The blocking files of a "file_conflict" error whose user message says
// "would be overwritten", split at ", " from its "paths" detail; none when
// the error is another or names no file.
std::optional<std::vector<std::string>> blocking_paths_from_error(const vcs::VcsError& error);

// Equal after resolving each to its canonical form (unchanged when that
// fails), compared part by part.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tw2::projects
