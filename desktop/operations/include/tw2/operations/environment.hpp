#pragma once
// What the operation bodies need around them: the registry that runs them,
// the open projects' repositories, the Vossel side, the state-slice events
// and analytics. Built once at set-up; its members are not changed
// afterwards, so any task may read them.
//
// `ProjectRepos` is filled by the open-project registry and `VosselOperations`
// by the Vossel service; while the Vossel slot is empty, every Vossel body
// fails with `commands::kNoVosselBackendText`.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/commands/open_project.hpp"
#include "tw2/commands/prompt_broker.hpp"
#include "tw2/commands/vossel_backend.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/operations/helpers.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/projects/flows/flow_context.hpp"
#include "tw2/vcs_analytics/vcs_analytics.hpp"

namespace tw2::operations {

// One repository of an open project, resolved.
struct RepoHandle {
  commands::ProjectKind kind = commands::ProjectKind::Git;
  std::shared_ptr<git_service::GitRepoService> git;  // Git: the repository's service
  std::string repo_id;                                // "" for the root repository
  std::string project_id;
  std::string project_name;
  // Questions to the user (the open project's broker); null: every question is declined.
  std::shared_ptr<commands::PromptBroker> prompts;
  // The registration the handle was resolved in: a project closed while the
  // handle is held stays usable through it, and one opened again under the
  // same id is not mistaken for it. Null for a handle made from an id alone.
  std::shared_ptr<const commands::OpenProject> project;
  bool is_vossel() const { return kind == commands::ProjectKind::Vossel; }
};

class ProjectRepos {
 public:
  virtual ~ProjectRepos() = default;
  // "project {} is not open", "Vossel projects have no submodules.",
  // "{} is not downloaded", "Invalid repository id: {}".
  virtual std::expected<RepoHandle, CommandError> resolve_project_repo(const std::string& project_id,
                                                                       const std::optional<std::string>& repo_id) = 0;
  // After a write to a Git repository: nested repositories follow. Logs its
  // own failures.
  virtual void reconcile_submodules_after_write(const RepoHandle& handle) = 0;
  // After a submodule change of the handle's project: its registry of
  // nested repositories is rebuilt, whether or not it was built before. Logs
  // its own failures.
  virtual void refresh_project_submodule_repos(const RepoHandle& handle) = 0;
  // Nested repositories that a write to `paths` touched are registered afresh.
  virtual void refresh_scope_repos(const RepoHandle& handle, const std::vector<std::string>& paths) = 0;
};

struct VosselCommitRequest {
  std::string message;
  std::vector<std::string> paths;
  std::vector<std::string> ignore_accept, ignore_decline;
  std::optional<bool> take_versions;
};

enum class VosselMergeOutcome { Clean, Conflicts, UpToDate };

class VosselOperations {
 public:
  virtual ~VosselOperations() = default;
  // The repository-relative paths a scoped selection covers (recorded disk
  // moves processed first).
  virtual std::expected<std::vector<std::string>, CommandError> resolve_commit_paths(
      const RepoHandle& handle, const CommitSelection& selection) = 0;
  // The new revision's id.
  virtual std::expected<std::string, vcs::VcsError> commit(const RepoHandle& handle,
                                                           const VosselCommitRequest& request,
                                                           OperationContext& context) = 0;
  virtual std::expected<VosselMergeOutcome, vcs::VcsError> merge_start(const RepoHandle& handle,
                                                                      const std::string& source,
                                                                      OperationContext& context) = 0;
  // Synchronises the working copy with the server (a sign-in failure retried
  // once after the sign-in is refreshed); the paths left in conflict.
  virtual std::expected<std::vector<std::string>, vcs::VcsError> sync(const RepoHandle& handle,
                                                                     OperationContext& context) = 0;

  // The branch switch of the engine, and what the service refreshes after it;
  // the engine's progress goes to the context's sender.
  virtual std::expected<void, vcs::VcsError> branch_switch(const RepoHandle& handle, const std::string& name,
                                                           const OperationContext& context) = 0;
  virtual void clear_viewed_branch(const RepoHandle& handle) = 0;
  virtual std::expected<void, vcs::VcsError> refresh_working_state(const RepoHandle& handle) = 0;
  virtual std::expected<void, vcs::VcsError> process_disk_moves(const RepoHandle& handle) = 0;
  virtual std::expected<void, vcs::VcsError> refresh_history(const RepoHandle& handle) = 0;
  virtual std::expected<void, vcs::VcsError> load_branches(const RepoHandle& handle) = 0;

  // What checking out a revision would cost, for the confirmation question.
  struct CheckoutInspection {
    std::uint64_t unpushed_after = 0;
    bool pull_hint = false;
    bool has_changes = false;
  };
  virtual std::expected<CheckoutInspection, vcs::VcsError> inspect_checkout(const RepoHandle& handle,
                                                                           const std::string& revision,
                                                                           OperationContext& context) = 0;
  // Creates a branch, switching to it when asked; publishing it is `push`'s.
  // The engine's progress goes to the context's sender.
  virtual std::expected<void, vcs::VcsError> branch_create(const RepoHandle& handle, const std::string& name,
                                                           bool switch_to, const OperationContext& context) = 0;
  struct PushResult {
    bool merged_by_server = false;
    std::vector<std::string> revisions;  // the server's, oldest first
  };
  // `branch`: the branch to push; none pushes the current one.
  virtual std::expected<PushResult, vcs::VcsError> push(const RepoHandle& handle, OperationContext& context,
                                                        const std::optional<std::string>& branch) = 0;

  // Brings the working copy up to the server's state. Without `force`, the
  // user's changed files that the server also changed stop it before
  // anything is touched (Conflicts with their paths).
  struct SyncState {
    enum class Kind { Synced, SyncedWithConflicts, Conflicts, AlreadyCurrent } kind = Kind::Synced;
    std::uint64_t conflicted = 0;    // SyncedWithConflicts
    std::vector<std::string> paths;  // Conflicts
  };
  virtual std::expected<SyncState, vcs::VcsError> sync_state(const RepoHandle& handle, OperationContext& context,
                                                             bool force) = 0;
  // The merge store reconciled with the service's active operation and
  // conflicts; logs its own failures.
  virtual void refresh_merge_store(const RepoHandle& handle) = 0;

  // The files an undo of `ids` sets back, and the files changed since.
  struct UndoPlan {
    struct Reset {
      std::string path;
      std::string version;  // the engine's 16-byte version id
    };
    std::vector<Reset> resets;
    std::vector<std::string> changed_since, changed_since_staged;
  };
  virtual std::expected<UndoPlan, vcs::VcsError> undo_plan(const RepoHandle& handle,
                                                           const std::vector<std::string>& ids,
                                                           OperationContext& context) = 0;
  virtual std::expected<void, vcs::VcsError> file_reset(const RepoHandle& handle, const UndoPlan::Reset& reset,
                                                        OperationContext& context) = 0;

  // The repository-relative files a revision changed, and their restore.
  virtual std::expected<std::vector<std::string>, vcs::VcsError> commit_file_list(const RepoHandle& handle,
                                                                                  const std::string& revision) = 0;
  virtual std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> restore_commit_files(
      const RepoHandle& handle, const std::string& revision, const std::vector<std::string>& paths,
      const std::string& mode, OperationContext& context) = 0;

  // One change of the working copy; status codes 0 Unchanged, 1 Modified,
  // 2 Added, 3 Deleted, 4 Renamed, 5 Copied, 6 Untracked, 7 Ignored, 8 Conflicted.
  struct ChangeEntry {
    std::string path;
    std::optional<std::string> previous_path;
    bool staged = false;
    bool in_place = false;  // read for renames only
    std::uint8_t status = 0;
    bool folder = false;  // the entry of a folder itself, beside those of its files
  };
  virtual std::expected<std::vector<ChangeEntry>, vcs::VcsError> working_changes(const RepoHandle& handle) = 0;
  // The working copy's changes state as the changes list shows it, after the
  // recorded disk moves are paired; waits for a load in progress. Fails with
  // the load's error or Internal "changes unavailable after load".
  virtual std::expected<git_service::ChangesState, vcs::VcsError> loaded_changes(const RepoHandle& handle) = 0;
  // Path -> its counterpart of a recorded move; empty while the state is not loaded.
  virtual std::map<std::string, std::string> recorded_moves(const RepoHandle& handle) = 0;
  // Unstages, deletes and restores, in that order.
  virtual std::expected<void, vcs::VcsError> revert_files(const RepoHandle& handle,
                                                          const std::vector<std::string>& unstage,
                                                          const std::vector<std::string>& remove,
                                                          const std::vector<std::string>& restore,
                                                          OperationContext& context) = 0;

  // Resets the current branch and the working copy to the revision.
  virtual std::expected<bool, vcs::VcsError> branch_reset(const RepoHandle& handle, const std::string& revision,
                                                          OperationContext& context) = 0;
};

inline constexpr std::string_view kNoGitRestoreText = "restoring files from a commit is not part of this build";

inline constexpr std::string_view kNoGitRevertText = "reverting Git files is not part of this build";

struct OperationEnv {
  std::filesystem::path data_dir;           // holds "application.ini"
  std::filesystem::path user_settings_dir;  // holds "user.ini"
  std::shared_ptr<OperationRegistry> registry;
  std::shared_ptr<ProjectRepos> repos;
  std::shared_ptr<VosselOperations> vossel;  // null: not part of this build
  // Sends "vcs://state/<slice>" of a repository to the front end.
  std::function<void(const std::string& project_id, const std::string& repo_id, git_service::SliceKind slice)>
      publish_slice;
  // The project's keep-locks setting (`resolve_keep_locks` without an explicit flag).
  std::function<bool(const std::string& project_id)> keep_locks;
  // The Git repository service's restore of files from a commit ("overwrite"
  // or "keepOriginal"): (restored, skipped). Filled by that service; while
  // empty a Git restore fails with `kNoGitRestoreText`.
  std::function<std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError>(
      git_service::GitRepoService&, const std::string& commit, const std::vector<std::string>& paths,
      const std::string& mode, OperationContext& context)>
      git_restore_commit_files;
  // The Git repository service's revert of files to their committed state.
  // Filled by that service; while empty a Git revert fails with `kNoGitRevertText`.
  std::function<std::expected<git::SubmoduleUpdateReport, vcs::VcsError>(
      git_service::GitRepoService&, const std::vector<std::string>& paths, OperationContext& context)>
      git_revert_files;
  // Queues one analytics event (nothing while analytics is off).
  std::function<void(const vcs_analytics::VcsAnalyticsEvent&)> analytics;
};

// The slice event, or its record while the project defers its state events.
void publish_state_slice(const OperationEnv& env, const std::string& project_id, const std::string& repo_id,
                         git_service::SliceKind slice);
void record_analytics(const OperationEnv& env, const vcs_analytics::VcsAnalyticsEvent& event);

// The Vossel slot, or the error that it is empty.
std::expected<std::shared_ptr<VosselOperations>, std::string> vossel_operations(const OperationEnv& env);

// Each path with the repository id and "/" in front; "" leaves them as they are.
std::vector<std::string> qualify_repo_paths(const std::string& repo_id, std::vector<std::string> paths);

// Asks through the handle's broker from a context of its own (nothing
// cancels it); without a broker the answer is Abort.
commands::PromptResponse ask_user(const RepoHandle& handle, commands::VcsPrompt prompt,
                                  const std::optional<std::string>& window);

// With a repository id, every "path" of the error's "submodules" detail gets
// the id and "/" in front; otherwise the error unchanged.
vcs::VcsError prefix_unpushed_submodule_paths(const std::string& repo_id, vcs::VcsError error);

// A context as the shared flows take it.
projects::FlowContext flow_context_of(const OperationContext& context);

}  // namespace tw2::operations
