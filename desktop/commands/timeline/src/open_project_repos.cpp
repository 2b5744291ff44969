/*
 * Resolves repositories from the registry of open projects alone, for Vossel projects only. A
 * lookup passes three gates in order: the project must be open, it must be of the Vossel kind, and
 * no nested repository may be named. What comes back is a fresh handle filled from the project's
 * record.
 */
#include "tw2/commands/timeline/open_project_repos.hpp"

namespace tw2::commands::timeline {

namespace {

class OpenProjectRepos final : public operations::ProjectRepos {
 public:
  explicit OpenProjectRepos(std::shared_ptr<OpenProjectRegistry> registry) : registry_(std::move(registry)) {}

  std::expected<operations::RepoHandle, operations::CommandError> resolve_project_repo(
      const std::string& project_id, const std::optional<std::string>& repo_id) override {
    auto project = registry_ ? registry_->get(project_id) : nullptr;
    if (!project) return std::unexpected(operations::CommandError(not_open_text(project_id)));
    if (project->kind != ProjectKind::Vossel)
      return std::unexpected(operations::CommandError(std::string("This build of Tarnwick does not support Git projects.")));
    if (repo_id && !repo_id->empty())
      return std::unexpected(operations::CommandError(std::string("Vossel projects have no submodules.")));
    // The handle's git member is not filled in, so callers have to ask is_vossel() before they use
    // it.
    operations::RepoHandle handle;
    handle.kind = ProjectKind::Vossel;
    handle.project_id = project->id;
    handle.project_name = project->name;
    handle.prompts = project->prompts;
    return handle;
  }
  // No submodule can be resolved here, so there is nothing to reconcile or refresh after a write.
  void reconcile_submodules_after_write(const operations::RepoHandle&) override {}
  void refresh_scope_repos(const operations::RepoHandle&, const std::vector<std::string>&) override {}

 private:
  std::shared_ptr<OpenProjectRegistry> registry_;
};

}  // namespace

std::shared_ptr<operations::ProjectRepos> make_open_project_repos(std::shared_ptr<OpenProjectRegistry> registry) {
  return std::make_shared<OpenProjectRepos>(std::move(registry));
}

}  // namespace tw2::commands::timeline
