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
  // Before the commit's paths are handed to git.
  virtual git::GitExpected<void> before_commit(const std::filesystem::path& /*work_tree*/) { return {}; }
  // After a commit; a failure ends the hook loop and is ignored.
  virtual git::GitExpected<void> after_commit(const std::filesystem::path& /*work_tree*/,
                                              std::string_view /*commit_id*/) {
    return {};
  }
  // The first failure aborts the switch.
  virtual git::GitExpected<void> before_branch_switch(const BranchSwitchHookContext&) { return {}; }
  // The first failure ends the loop and is ignored.
  virtual git::GitExpected<void> after_branch_switch(const BranchSwitchHookContext&) { return {}; }
  virtual git::GitExpected<void> after_merge(const MergeHookContext&) { return {}; }
};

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
