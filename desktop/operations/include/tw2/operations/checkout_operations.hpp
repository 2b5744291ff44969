#pragma once
// The bodies of `checkout_branch` (switch the working copy to another
// branch, asking first what to do with changed files) and `checkout_commit`
// (set every file to one commit or revision, after the user confirmed).
// Both block the calling task, including while the user decides.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct CheckoutBranchArgs {
  std::string project_id;
  std::string name;
  std::optional<std::string> repo;
  std::optional<std::string> window;
};

// The `BranchSwitchResult` ("stashPopError", "stashConflict",
// "fastForwarded", "submodules"), or the error text.
std::expected<nlohmann::ordered_json, std::string> checkout_branch_operation(const OperationEnv& env,
                                                                             const CheckoutBranchArgs& args);

struct CheckoutCommitArgs {
  std::string project_id;
  std::string commit_id;
  std::optional<bool> skip_confirm;
  std::optional<std::string> repo;
  std::optional<std::string> window;
};

// False when the user did not confirm; else the checkout's answer.
std::expected<bool, std::string> checkout_commit_operation(const OperationEnv& env, const CheckoutCommitArgs& args);

// The confirmation's description: the first sentence, the pull hint, the
// unpushed revisions (Vossel) and the changed files.
std::string checkout_commit_description(bool vossel, bool pull_hint, std::uint64_t unpushed, bool has_changes);

}  // namespace tw2::operations
