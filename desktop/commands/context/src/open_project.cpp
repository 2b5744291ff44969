/*
 * Keeps the open projects in a map by id: readers share the mutex, changes hold it alone, and the
 * shared pointers handed out outlive a removal.
 */
#include "tw2/commands/open_project.hpp"

#include <mutex>

namespace tw2::commands {

std::shared_ptr<const OpenProject> OpenProjectRegistry::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = projects_.find(id);
  return it == projects_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<const OpenProject>, bool> OpenProjectRegistry::insert_if_absent(
    std::shared_ptr<const OpenProject> project) {
  std::unique_lock lock(mutex_);
  // With the id already present the map stays as it is, and the caller gets the earlier entry with
  // false.
  auto [it, inserted] = projects_.try_emplace(project->id, project);
  return {it->second, inserted};
}

void OpenProjectRegistry::replace(std::shared_ptr<const OpenProject> project) {
  std::unique_lock lock(mutex_);
  auto id = project->id;
  // Also adds the project when its id is not registered yet.
  projects_[id] = std::move(project);
}

std::shared_ptr<const OpenProject> OpenProjectRegistry::remove(const std::string& id) {
  std::shared_ptr<const OpenProject> removed;
  {
    std::unique_lock lock(mutex_);
    auto it = projects_.find(id);
    if (it == projects_.end()) return nullptr;
    // Moved out first, so the erase destroys no project under the mutex.
    removed = std::move(it->second);
    projects_.erase(it);
  }
  return removed;
}

std::vector<std::shared_ptr<const OpenProject>> OpenProjectRegistry::all() const {
  std::shared_lock lock(mutex_);
  // A snapshot in id order, which later changes to the map do not touch.
  std::vector<std::shared_ptr<const OpenProject>> out;
  for (const auto& [id, p] : projects_) out.push_back(p);
  return out;
}

std::string not_open_text(const std::string& id) { return "project " + id + " is not open"; }

}  // namespace tw2::commands
