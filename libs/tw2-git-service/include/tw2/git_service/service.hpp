#pragma once
// The repository service of one opened Git repository: its folder, the git
// runner's shared handles, its state, its hooks and prompt broker, the action
// lock and the caches that live as long as the service.
//
// Lock order: `action_mutex_` (held by an ActionGuard while an action changes
// the repository) before any slice lock of the state; `hooks_mutex_` and
// the caches' locks are leaves, held only for a copy
// or a lookup, never across a git run or a hook call.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "nlohmann/json_fwd.hpp"
#include "tw2/git/blob_size_cache.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/untracked_repositories.hpp"
#include "tw2/git/worktree_moves.hpp"
#include "tw2/git_service/hooks.hpp"
#include "tw2/git_service/prompt_broker.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/vcs/file_history_cache.hpp"

namespace tw2::git_service {

class GitRepoService {
 public:
  // `root` is the repository's working-tree root; `provider` the handles all
  // its git runs share.
  GitRepoService(std::filesystem::path root, git::GitRunnerHandles provider);
  GitRepoService(const GitRepoService&) = delete;
  GitRepoService& operator=(const GitRepoService&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const git::GitRunnerHandles& provider() const { return provider_; }
  GitRepoState& state() { return *state_; }
  const GitRepoState& state() const { return *state_; }
  std::shared_ptr<GitRepoState> shared_state() const { return state_; }

  void add_hook(std::shared_ptr<RepoServiceHook> hook);
  // A copy of the list, in registration order.
  std::vector<std::shared_ptr<RepoServiceHook>> hooks() const;

  void set_prompt_broker(std::shared_ptr<PromptBroker> broker);
  std::shared_ptr<PromptBroker> prompt_broker() const;

  MergeStrategy merge_strategy() const { return merge_strategy_.load(); }
  void set_merge_strategy(MergeStrategy strategy) { merge_strategy_.store(strategy); }

  // Advanced by every git run that changes the repository; single-flight
  // queries share a run only within one generation.
  const std::atomic<std::uint64_t>& flight_generation() const { return *provider_.mutation_counter; }

  std::timed_mutex& action_mutex() { return action_mutex_; }
  // Held by pushes that delete a branch on the origin.
  std::mutex& service_op_mutex() { return service_op_mutex_; }

  // Guarded by file_history_mutex.
  std::mutex file_history_mutex;
  vcs::FileHistoryCache file_history_cache;
  git::WorktreeMoveCaches move_detection_cache;  // locks of its own
  git::UntrackedRepositoryCache untracked_repository_cache;  // locks of its own
  // The sizes the file tree shows; a commit adds those of the blobs it made.
  git::BlobSizeCache blob_sizes;  // locks of its own

 private:
  std::filesystem::path root_;
  git::GitRunnerHandles provider_;
  std::shared_ptr<GitRepoState> state_;
  mutable std::mutex hooks_mutex_;
  std::vector<std::shared_ptr<RepoServiceHook>> hooks_;  // guarded by hooks_mutex_
  std::shared_ptr<PromptBroker> broker_;                 // guarded by hooks_mutex_
  std::atomic<MergeStrategy> merge_strategy_{MergeStrategy::Merge};
  std::timed_mutex action_mutex_;
  std::mutex service_op_mutex_;
};

// True while the state is still loading from its cache; actions then refuse.
bool state_not_ready(const GitRepoService& service);

// Held while an action changes the repository: the service's action lock and
// every hook's guard. Releasing (or destroying) it lets the next action in.
class ActionGuard {
 public:
  ActionGuard() = default;
  ActionGuard(std::unique_lock<std::timed_mutex> lock, std::vector<std::shared_ptr<void>> hook_guards)
      : lock_(std::move(lock)), hook_guards_(std::move(hook_guards)) {}
  void release() {
    hook_guards_.clear();
    if (lock_.owns_lock()) lock_.unlock();
  }
  bool held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::timed_mutex> lock_;
  std::vector<std::shared_ptr<void>> hook_guards_;
};

// Waits for the action lock, then collects the hooks' guards.
ActionGuard acquire_action_guard(GitRepoService& service);

// The commit's large-file warning, asked through the service's prompt broker
// as a "fileSizeWarning"; Abort is Cancel, and so is a `cancel` while the
// question waits. Without a broker nobody can be asked and the warning does
// not stop the action: Continue.
PromptAnswer prompt_broker_ask(GitRepoService& service, const FileSizeWarningPrompt& prompt,
                               const vcs::CancellationToken& cancel);

}  // namespace tw2::git_service
