#pragma once
// What other parts of the program may attach to a repository service: hooks
// around its actions, and the prompt broker through which actions ask the
// user (prompt_broker.hpp). Both are called on the action's worker thread and may block.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/runner.hpp"
#include "tw2/git_service/repo_state.hpp"

namespace tw2::git_service {

struct BranchSwitchHookContext {
  std::filesystem::path repo_dir;
  std::string target;
  std::optional<std::string> previous_branch;
};

struct MergeHookContext {
  std::filesystem::path repo_dir;
  std::string source;          // the resolved merge source
  std::string current_branch;  // "" when there is none
  MergeStrategy strategy = MergeStrategy::Merge;
};

struct PullHookContext {
  std::filesystem::path repo_dir;
  MergeStrategy strategy = MergeStrategy::Merge;
};

// What a push is about to do; built by prepare_push_context.
struct PushHookContext {
  std::optional<std::string> remote;    // the option as given
  std::optional<std::string> branch;    // the option, else the current branch
  std::optional<std::string> upstream;  // full ref name of the branch's upstream
  std::filesystem::path repo_root;
  bool force = false;
  bool set_upstream = false;
};

// Where a commit has got to, in this order; steps it does not reach are not
// announced (no staging: no Staged).
enum class CommitStep : std::uint8_t {
  BeforeStaging,    // the index is still as the commit found it
  Staged,           // the selection is staged, no commit started
  BeforeGitCommit,  // the last point at which a cancellation stops the commit
  GitCommitEnded,   // git commit has exited; its outcome is not read yet
};

// Every operation does nothing and succeeds unless a hook overrides it.
// Hooks run one after another in registration order, on the action's thread
// and partly while the action holds the service's action lock: a hook must
// not start another action of the same service (it would wait for itself).
class RepoServiceHook {
 public:
  virtual ~RepoServiceHook() = default;
  // Held for as long as an action changes the repository (e.g. to pause a
  // file watcher); null when the hook needs nothing held.
  virtual std::shared_ptr<void> action_guard() { return nullptr; }
  virtual git::GitExpected<void> before_pull(const PullHookContext&) { return {}; }
  // A failure is ignored.
  virtual git::GitExpected<void> after_pull(const PullHookContext&) { return {}; }
  // The first failure stops the push before the action lock is taken.
  virtual git::GitExpected<void> before_push(const std::filesystem::path& /*repo_root*/, const PushHookContext&) {
    return {};
  }
  // A failure is ignored.
  virtual git::GitExpected<void> after_push(const PushHookContext&) { return {}; }
  // Before anything is staged or committed; the first failure ends the commit
  // with it, the index as the commit found it.
  virtual git::GitExpected<void> before_commit(const std::filesystem::path& /*work_tree*/) { return {}; }
  // After a commit; a failure ends the hook loop and is ignored.
  virtual git::GitExpected<void> after_commit(const std::filesystem::path& /*work_tree*/,
                                              std::string_view /*commit_id*/) {
    return {};
  }
  // With the committed paths; by default the form without them.
  virtual git::GitExpected<void> after_commit(const std::filesystem::path& work_tree, std::string_view commit_id,
                                              const std::vector<std::string>& /*committed_paths*/) {
    return after_commit(work_tree, commit_id);
  }
  // At each step of a commit (tests cancel there); cannot fail.
  virtual void at_commit_step(const std::filesystem::path& /*work_tree*/, CommitStep /*step*/) {}
  // The first failure aborts the switch.
  virtual git::GitExpected<void> before_branch_switch(const BranchSwitchHookContext&) { return {}; }
  // The first failure ends the loop and is ignored.
  virtual git::GitExpected<void> after_branch_switch(const BranchSwitchHookContext&) { return {}; }
  virtual git::GitExpected<void> after_merge(const MergeHookContext&) { return {}; }
  // No action invokes it.
  virtual git::GitExpected<void> reserved_hook(const PullHookContext&) { return {}; }
};
using ActionHook = RepoServiceHook;
using HookList = std::vector<std::shared_ptr<RepoServiceHook>>;

// The runners: each calls its operation of every hook in list order and
// returns the first error (later hooks are not called); success for an empty
// list. What an error means is the calling action's decision.
git::GitExpected<void> run_before_pull_hooks(const HookList& hooks, const PullHookContext& context);
git::GitExpected<void> run_after_pull_hooks(const HookList& hooks, const PullHookContext& context);
git::GitExpected<void> run_before_push_hooks(const HookList& hooks, const PushHookContext& context);
git::GitExpected<void> run_after_push_hooks(const HookList& hooks, const PushHookContext& context);
git::GitExpected<void> run_before_commit_hooks(const HookList& hooks, const std::filesystem::path& work_tree);
git::GitExpected<void> run_after_commit_hooks(const HookList& hooks, const std::filesystem::path& work_tree,
                                              std::string_view commit_id, const std::vector<std::string>& paths);
void run_commit_step_hooks(const HookList& hooks, const std::filesystem::path& work_tree, CommitStep step);
git::GitExpected<void> run_before_branch_switch_hooks(const HookList& hooks, const BranchSwitchHookContext& context);
git::GitExpected<void> run_after_branch_switch_hooks(const HookList& hooks, const BranchSwitchHookContext& context);
git::GitExpected<void> run_after_merge_hooks(const HookList& hooks, const MergeHookContext& context);

struct PromptFile {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const PromptFile&) const = default;
};

// The commit's warning about files a hosting service will reject.
struct FileSizeWarningPrompt {
  std::string title;
  std::string description;
  std::vector<PromptFile> files;  // the first few
  std::uint32_t total_count = 0;
  bool operator==(const FileSizeWarningPrompt&) const = default;
};

enum class PromptAnswer : std::uint8_t { Continue, Cancel };

}  // namespace tw2::git_service
