#pragma once
// The body of the `create_branch` command: a branch created in a project's
// repository, optionally switched to and published, then the changed state
// slices, the push analytics and a small answer. Blocks the calling task.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/git_service/service.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct CreateBranchArgs {
  std::string project_id;
  std::string name;  // as typed
  std::optional<std::string> start_point;
  bool checkout = false;
  std::optional<std::string> repo;
  std::optional<bool> part_of_base;
  std::optional<bool> publish;
  std::optional<std::string> window;
};

// What creating a Git branch did. `publish`: none when no publish was
// attempted; else its outcome.
struct CreateBranchOutcome {
  std::string name;
  bool switched = false;
  std::optional<std::expected<void, vcs::VcsError>> publish;
};

// The Git repository's create-branch action, from the provider's steps
// until the repository service offers its own: `branch` at the start point
// (the current head when none), the switch when asked (the branch switch
// action), the push with upstream to "origin" when asked and not cancelled,
// the branch list read again. `keep_locks` and `part_of_base` are handed
// through for that action and not used here. Errors: the creation's and the
// switch's.
std::expected<CreateBranchOutcome, vcs::VcsError> create_branch_action(
    git_service::GitRepoService& service, const std::string& name, const std::optional<std::string>& start_point,
    bool switch_to, bool publish, bool keep_locks, bool part_of_base, OperationContext& context);

// "git_/vossel_changes_pushed" with `duration_bucket`, or
// "git_/vossel_operation_failed" for "push".
void capture_branch_publish_telemetry(const OperationEnv& env, bool vossel,
                                      const std::optional<std::string>& publish_error,
                                      std::chrono::steady_clock::time_point started);

// The `CreateBranchResult` ("name", "switched", "published", "publishError").
std::expected<nlohmann::ordered_json, std::string> create_branch(const OperationEnv& env, const CreateBranchArgs& args);

}  // namespace tw2::operations
