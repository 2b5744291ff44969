#include "tw2/desktop/app_state.hpp"

#include <mutex>

namespace tw2::desktop {

std::shared_ptr<const OpenProject> AppState::get_open_project(const std::string& id) const {
  std::shared_lock lock(projects_mutex);
  auto it = open_projects.find(id);
  return it == open_projects.end() ? nullptr : it->second;
}

void AppState::add_open_project(OpenProject project) {
  std::unique_lock lock(projects_mutex);
  auto id = project.id;
  if (project.kind == ProjectKind::Git)
    project.git_handles = tw2::git::GitRunnerHandles::create(std::make_shared<const tw2::git::GitRunnerConfig>(project.git));
  open_projects[id] = std::make_shared<const OpenProject>(std::move(project));
}

}  // namespace tw2::desktop
