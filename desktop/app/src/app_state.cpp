/*
 * Keeps the open projects and, under one mutex, the branch being viewed in each repository.
 * Opening a project readies its Git handles, makes its folder readable and then publishes it as an
 * immutable object.
 */
#include "tw2/desktop/app_state.hpp"

#include <mutex>

namespace tw2::desktop {

std::shared_ptr<const OpenProject> AppState::get_open_project(const std::string& id) const { return projects->get(id); }

// The order matters: the prepare hook receives a project that already has its handles, and the
// root is read before the project is moved into the registry.
void AppState::add_open_project(OpenProject project) {
  if (project.kind == ProjectKind::Git) {
    project.git_handles = tw2::git::GitRunnerHandles::create(std::make_shared<const tw2::git::GitRunnerConfig>(project.git));
    if (prepare_git_project) prepare_git_project(project);
  }
  local_files.allow_folder(project.root);
  projects->replace(std::make_shared<const OpenProject>(std::move(project)));
}

void AppState::set_viewed_branch(const std::string& project_id, const std::optional<std::string>& repo,
                                 std::optional<std::string> branch) {
  std::lock_guard lock(viewed_mutex_);
  // An absent repo and an empty one share a key, here and in the lookup.
  std::pair key{project_id, repo.value_or("")};
  if (branch) viewed_branches_[key] = std::move(*branch);
  else viewed_branches_.erase(key);
}

std::optional<std::string> AppState::viewed_branch(const std::string& project_id,
                                                   const std::optional<std::string>& repo) const {
  std::lock_guard lock(viewed_mutex_);
  auto it = viewed_branches_.find({project_id, repo.value_or("")});
  return it == viewed_branches_.end() ? std::nullopt : std::optional(it->second);
}

void AppState::forget_viewed_branches(const std::string& project_id) {
  std::lock_guard lock(viewed_mutex_);
  // The key's first half is the project, so this drops the entries of all its repositories.
  std::erase_if(viewed_branches_, [&](const auto& entry) { return entry.first.first == project_id; });
}

}  // namespace tw2::desktop
