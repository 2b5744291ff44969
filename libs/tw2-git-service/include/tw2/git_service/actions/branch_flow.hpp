#pragma once
// Creating a branch (with an optional switch to it and a first push),
// switching to an existing branch, the reference a merge of a branch takes,
// and small helpers of the branch commands. The action guard is held only
// around the git step of creating and of switching. Blocks; call from a
// worker thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git_service/action_context.hpp"
#include "tw2/git_service/branch_name_rules.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// Supplied by the branch command; called at fixed points of the flow.
class BranchFlowHooks {
 public:
  virtual ~BranchFlowHooks() = default;
  virtual std::optional<std::string> prepare(const std::optional<std::string>& start_point) = 0;
  virtual void after_create(const std::optional<std::string>& prepared, const std::string& name, bool part_of_base) = 0;
  virtual std::shared_ptr<void> hold() = 0;
};

struct CreateBranchRequest {
  ActionContext context;
  std::string name;
  std::optional<std::string> start_point;
  BranchFlowHooks* hooks = nullptr;
  bool checkout = false;
  bool publish = false;
  bool set_upstream = false;
  bool part_of_base = false;
};

struct CreateBranchOutcome {
  std::string name;  // normalised
  bool switched = false;
  std::optional<git::GitExpected<void>> publish;  // absent: no push ran
};

// The name is normalised and the start point checked by the branch-name
// rules (branch_name_rules.hpp). Errors: NothingToDo with the rule's message
// for an invalid name or start point; Cancelled before the create step;
// StateNotReady; the create's and its reload's; the switch's (a cancelled
// switch is not one).
git::GitExpected<CreateBranchOutcome> create_branch_flow(GitRepoService& service, const CreateBranchRequest& request);

// Errors: StateNotReady; the checkout's; the reload's.
git::GitExpected<void> switch_branch_action(GitRepoService& service, std::string_view name,
                                            const ActionContext& context);

// The merge source of a branch is resolve_merge_source (submodule_steps.hpp).

// The first max(7, first-letter position + 1) characters (short_commit_id).
std::string abbreviate_commit_id(std::string_view id);
// First character upper-cased (full Unicode mapping), then " Your changes
// are kept in Git's stash list.".
std::string with_stash_kept_note(std::string_view message);

}  // namespace tw2::git_service
