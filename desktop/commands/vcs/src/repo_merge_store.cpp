#include "tw2/commands/vcs/repo_merge_store.hpp"

#include "tw2/commands/open_project.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/merge_store/merge_store.hpp"

namespace tw2::commands::vcs {

std::expected<std::filesystem::path, std::string> locate_repo_merge_store(const VcsCommandEnv& env,
                                                                           const operations::RepoHandle& repo) {
  tw2::merge_store::StoreRepository where;
  if (repo.git) {
    where.root = repo.git->root();
    where.git = &repo.git->provider();
  } else {
    where.kind = tw2::vcs::VcsKind::Vossel;
    // A project closed since it was resolved has no root: an empty one would
    // put the store under the process's working folder.
    auto project = env.context->registry->get(repo.project_id);
    if (!project) return std::unexpected(not_open_text(repo.project_id));
    where.root = project->root;
  }
  return tw2::merge_store::locate_merge_store(where);
}

}  // namespace tw2::commands::vcs
