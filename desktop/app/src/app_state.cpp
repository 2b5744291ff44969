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
  open_projects[id] = std::make_shared<const OpenProject>(std::move(project));
}

}  // namespace tw2::desktop
