#pragma once
// The Git repository services of the open projects, as the commands and the
// operation bodies reach them: one service for a project's root repository,
// made on first use and kept while the same opened project stays registered,
// and its registry of nested repositories. Every service publishes its
// changed slices as "vcs://state/" events of its project and repository, and
// asks its questions through the open project's prompt broker.
//
// Locking: `mutex_` guards the table of services and is held only for a
// look-up or an insertion, never across a git run or a rebuild of a nested
// registry (which locks itself).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tw2/commands/open_project.hpp"
#include "tw2/git_service/state_publication.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/projects/nested_repos.hpp"

namespace tw2::commands::vcs {

class VcsProjects final : public operations::ProjectRepos {
 public:
  VcsProjects(std::shared_ptr<OpenProjectRegistry> registry, git_service::AppEventSink app);

  // "project {} is not open", "Vossel projects have no submodules.",
  // "Invalid repository id: {}", "{} is not downloaded".
  std::expected<operations::RepoHandle, operations::CommandError> resolve_project_repo(
      const std::string& project_id, const std::optional<std::string>& repo_id) override;
  // Rebuilds the project's nested registry when the root holds ".gitmodules";
  // a failure is only logged.
  void reconcile_submodules_after_write(const operations::RepoHandle& handle) override;
  void refresh_scope_repos(const operations::RepoHandle& handle, const std::vector<std::string>& paths) override;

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

 private:
  struct Entry {
    std::weak_ptr<const OpenProject> project;  // the registration the services belong to
    std::shared_ptr<git_service::GitRepoService> root;
    std::shared_ptr<projects::NestedRepoRegistry> nested;
    bool nested_built = false;
  };
  std::shared_ptr<Entry> entry_for(const std::shared_ptr<const OpenProject>& project);
  void rebuild_nested(const std::shared_ptr<const OpenProject>& project, Entry& entry);
  operations::RepoHandle handle_of(const OpenProject& project, std::string repo_id,
                                   std::shared_ptr<git_service::GitRepoService> service) const;

  std::shared_ptr<OpenProjectRegistry> registry_;
  git_service::AppEventSink app_;
  std::mutex mutex_;  // guards entries_ and each entry's fields
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace tw2::commands::vcs
