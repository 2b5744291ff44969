#pragma once
// The body of the `merge_branch` command: a named branch merged into the
// current branch of a project's repository inside a registered operation
// (Git: committing blocking changes first and removing the branch's
// worktree when asked; Vossel: the service's merge), then the answer and
// the merge analytics. Blocks the calling task until the merge ends.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/operations/environment.hpp"
#include "tw2/projects/flows/merge_into_worktree.hpp"

namespace tw2::operations {

struct MergeBranchArgs {
  std::string project_id;
  std::string source;
  std::string strategy;  // "merge" or "rebase", exactly
  std::optional<std::string> repo;
  std::optional<std::string> commit_first;
  std::optional<std::string> remove_worktree;
  std::optional<std::string> window;
  // Asked before a worktree holding uncommitted or untracked work is removed
  // by force; empty: such a worktree stays.
  projects::ConfirmForcedRemoval confirm_force;
};

// The `MergeBranchResult` JSON object ("type" first), or the error text.
std::expected<nlohmann::ordered_json, std::string> merge_branch(const OperationEnv& env, const MergeBranchArgs& args);

// The answer of a Git merge flow's outcome, paths qualified with `repo_id`.
nlohmann::ordered_json merge_branch_result_json(const std::string& repo_id, const projects::MergeFlowOutcome& outcome);

}  // namespace tw2::operations
