#pragma once
// The body of the `merge_or_rebase` command, the front end's "Pull": one
// repository of an open project brought up to date with its remote (Git:
// with the user's pull strategy, committing overlapping local changes first
// when a message for that is given; Vossel: the service's synchronisation),
// then the reply, the nested repositories and one analytics event. Blocks
// the calling task until the pull ends.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/git/submodule_report.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct MergeOrRebaseArgs {
  std::string project_id;
  std::optional<std::string> repo;
  std::optional<std::string> commit_first;  // present (even blank): commit overlapping changes first
  std::optional<std::string> window;
};

// What the Git pull step did.
namespace git_pull_results {
struct Pulled {
  git::SubmoduleUpdateReport report;
  std::optional<std::string> committed_id;
};
struct Overlapping { std::vector<std::string> paths; };
struct StillOverlapping {
  std::vector<std::string> paths;
  std::string committed_id;
};
struct FailedAfterCommit {
  vcs::VcsError error;
  std::string committed_id;
};
}  // namespace git_pull_results
using GitPullResult = std::variant<git_pull_results::Pulled, git_pull_results::Overlapping,
                                   git_pull_results::StillOverlapping, git_pull_results::FailedAfterCommit>;

// Pulls; when local changes overlap the incoming ones and `commit_first` is
// given, commits exactly those paths and pulls once more. Errors: the first
// pull's, the commit-first step's.
std::expected<GitPullResult, vcs::VcsError> pull_git_project_step(git_service::GitRepoService& service,
                                                                  git::PullStrategy strategy,
                                                                  const std::optional<std::string>& commit_first,
                                                                  OperationContext& context);

// The `PullOutcome` reply ("type" first), paths made project-relative.
nlohmann::ordered_json pull_reply_from_result(const std::string& repo_id, const GitPullResult& result, bool conflicts);

std::expected<nlohmann::ordered_json, std::string> merge_or_rebase_operation(const OperationEnv& env,
                                                                             const MergeOrRebaseArgs& args);

}  // namespace tw2::operations
