#pragma once
// The Git repository services of the open projects, as the commands and the
// operation bodies reach them: one service for a project's root repository,
// made on first use and kept while the same opened project stays registered,
// and its registry of nested repositories. Every service publishes its
// changed slices as "vcs://state/" events of its project and repository, and
// asks its questions through the open project's prompt broker.
//
// The states of a project's repositories follow each other: a change of a
// nested repository refreshes its parents' views of it, a change that may
// move submodules rebuilds the registry, a changed tree gets its file
// statistics. That work runs as background tasks of the project, on the
// executor given here; they end when the project is closed (a task of a
// closed project does nothing and stops the project's others) and are
// joined when this object goes. No task refers to this object.
//
// Locking: `mutex_` guards the table of services and is held only for a
// look-up or an insertion, never across a git run or a rebuild of a nested
// registry (which locks itself).

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tw2/commands/open_project.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/projects/nested_refresh.hpp"
#include "tw2/projects/nested_repos.hpp"
#include "tw2/projects/project_tasks.hpp"

namespace tw2::commands::vcs {

class VcsProjects final : public operations::ProjectRepos {
 public:
  // `spawn` runs the projects' background tasks (null: a thread each).
  VcsProjects(std::shared_ptr<OpenProjectRegistry> registry, git_service::AppEventSink app,
              projects::ProjectTasks::Executor spawn = {});
  ~VcsProjects() override;  // stops every project's background tasks and waits for them
  VcsProjects(const VcsProjects&) = delete;
  VcsProjects& operator=(const VcsProjects&) = delete;

  // The thumbnail promotions an earlier run left pending for the repository
  // at `workdir`, one piece of work each; the cache's error text when they
  // cannot be read.
  // The project's id and the repository's (empty for the root) let the
  // replay record the pins and releases a commit's own promotion would.
  using PendingPromotions = std::function<std::expected<std::vector<std::function<void()>>, std::string>(
      const std::string& project_id, const std::string& repo_id, const std::filesystem::path& workdir,
      const git::GitRunnerHandles& handles)>;
  // Set once at set-up, before any project is used. When a nested
  // repository's service is made, its pending promotions start as background
  // tasks of the project.
  void set_pending_promotions(PendingPromotions pending);

  // The hook a repository's service gets among its commit hooks, made for
  // each service of a Git project (root and nested) as it is opened, with
  // the repository's id (its folder in the project, empty for the root);
  // null adds none.
  using CommitHookFactory = std::function<std::shared_ptr<git_service::RepoServiceHook>(
      const std::string& project_id, const std::string& repo_id, const git::GitRunnerHandles& handles)>;
  // Set once at set-up, before any project is used.
  void set_commit_hook_factory(CommitHookFactory factory);

  // "project {} is not open", "Vossel projects have no submodules.",
  // "Invalid repository id: {}", "{} is not downloaded", and the submodule
  // listing's error when a nested id needed a rebuild that failed.
  std::expected<operations::RepoHandle, operations::CommandError> resolve_project_repo(
      const std::string& project_id, const std::optional<std::string>& repo_id) override;
  // Rebuilds the project's nested registry when the root holds ".gitmodules";
  // a failure is only logged.
  void reconcile_submodules_after_write(const operations::RepoHandle& handle) override;
  // Rebuilds the Git project's nested registry without the shortcuts of the
  // reconciliation above (never built, no ".gitmodules"): a submodule change
  // is what the registry must follow. A failure is only logged.
  void refresh_project_submodule_repos(const operations::RepoHandle& handle) override;
  // After the registry's reconciliation, the registered repositories at or
  // below the write's `paths` (relative to the handle's repository) are
  // refreshed with every slice, with what lies below them, and their parents
  // brought up to date.
  void refresh_scope_repos(const operations::RepoHandle& handle, const std::vector<std::string>& paths) override;

  // After a stacked write to a Git project: the parents of `ids` brought up
  // to date, deepest first and transitively; the repositories of `fresh`
  // were just refreshed and are not read again. Logs its own failures.
  void update_repo_registry(const operations::RepoHandle& scope, std::set<std::string> fresh,
                            const std::vector<std::string>& ids);
  // Starts, as a background task of the project, a rebuild of its nested
  // registry followed by bringing the parents of every registered
  // repository up to date; does not wait for it.
  void refresh_all_registered_repos_later(const operations::RepoHandle& scope);

  // The open project, or "project {} is not open".
  std::expected<std::shared_ptr<const OpenProject>, std::string> open_project(const std::string& project_id) const;
  // The repository holding a project-relative path (the root for Vossel
  // projects) and the path inside it. "Invalid project path: {}".
  std::expected<std::pair<operations::RepoHandle, std::string>, operations::CommandError> resolve_repo_for_path(
      const std::string& project_id, const std::string& path);
  // Every present repository of a Git project (the root first).
  std::expected<std::vector<operations::RepoHandle>, operations::CommandError> all_repos(
      const std::string& project_id);
  // The ids of a Git project's downloaded nested repositories in id order,
  // the registry built from the root's submodules on first use; none for a
  // Vossel project or one that is not open.
  std::vector<std::string> nested_repo_ids(const std::string& project_id);
  // The nested repositories the Git project's registry holds now, not taken
  // out, in id order: a read of the registry that neither builds nor
  // rebuilds it; none for a Vossel project or one that is not open.
  std::vector<std::shared_ptr<const projects::ProjectRepo>> list_registered_repos(const std::string& project_id);
  // Until the project's background tasks (and those they started) have
  // ended; at once for a project without services. Not from such a task.
  void wait_for_background_tasks(const std::string& project_id);

  // The stored-state snapshot of the Git project's root repository as its
  // service holds the state now (a slice not loaded yet stays absent), in
  // the snapshot file's encoding; "project {} is not open", or the encoder's
  // "serialization error: {}".
  std::expected<std::string, std::string> root_state_snapshot(const std::string& project_id);
  // Whether the root repository's service shows a stored snapshot; false
  // before the service is made.
  bool root_snapshot_loaded(const std::string& project_id);

 private:
  struct Entry {
    std::weak_ptr<const OpenProject> project;  // the registration the services belong to
    std::shared_ptr<git_service::GitRepoService> root;
    std::shared_ptr<projects::NestedRepoRegistry> nested;
    std::shared_ptr<projects::ProjectTasks> tasks;
    std::atomic<bool> nested_built{false};
    // Set while the root's tree statistics are being filled in.
    std::shared_ptr<std::atomic<bool>> tree_job_pending = std::make_shared<std::atomic<bool>>(false);
    // Set (release) by a restore from the stored snapshot; no Git snapshot
    // is read back yet, so it keeps the false it is made with.
    std::atomic<bool> snapshot_loaded{false};
  };
  // What the background work needs, copied into it.
  struct Wiring {
    std::weak_ptr<OpenProjectRegistry> registry;
    git_service::AppEventSink app;
    PendingPromotions pending_promotions;  // may be empty
    CommitHookFactory commit_hooks;        // may be empty
  };
  std::shared_ptr<Entry> entry_for(const std::shared_ptr<const OpenProject>& project);
  // `resolve_project_repo` within one registration, however the registry
  // has changed since it was looked up.
  std::expected<operations::RepoHandle, operations::CommandError> resolve_repo_in_project(
      const std::shared_ptr<const OpenProject>& project, const std::optional<std::string>& repo_id);
  // The registry's rebuild; its failure (the submodule listing's) leaves the
  // registry unchanged and not marked built.
  static std::expected<void, tw2::vcs::VcsError> rebuild_nested(const Wiring& wiring,
                                                                const std::shared_ptr<const OpenProject>& project,
                                                                const std::shared_ptr<Entry>& entry);
  // As `rebuild_nested`; a failure is logged.
  static void rebuild_nested_logged(const Wiring& wiring, const std::shared_ptr<const OpenProject>& project,
                                    const std::shared_ptr<Entry>& entry);
  static void start_reconciliation(const Wiring& wiring, const std::weak_ptr<Entry>& entry,
                                   projects::Reconciliation reconciliation);
  static void run_reconciliation_task(const Wiring& wiring, const std::weak_ptr<Entry>& entry,
                                      projects::Reconciliation reconciliation);
  static std::shared_ptr<git_service::GitRepoService> open_nested_service(
      const Wiring& wiring, const std::shared_ptr<const OpenProject>& project, const std::shared_ptr<Entry>& entry,
      const std::string& id, const std::filesystem::path& workdir, std::shared_ptr<std::atomic<bool>> tree_job_pending);
  operations::RepoHandle handle_of(const std::shared_ptr<const OpenProject>& project, std::string repo_id,
                                   std::shared_ptr<git_service::GitRepoService> service) const;

  std::shared_ptr<OpenProjectRegistry> registry_;
  git_service::AppEventSink app_;
  projects::ProjectTasks::Executor spawn_;
  Wiring wiring_;
  std::mutex mutex_;  // guards entries_ and each entry's fields
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Fills the Git project's snapshot hooks from its root repository's
// service in `repos`; they do not keep `repos` alive, and once it is gone
// the snapshot is refused as not loaded.
void attach_git_snapshot_hooks(std::weak_ptr<VcsProjects> repos, OpenProject& project);

}  // namespace tw2::commands::vcs
