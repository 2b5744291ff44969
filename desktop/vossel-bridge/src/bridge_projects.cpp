#include "bridge_projects.hpp"

namespace tw2::vossel_bridge {

void BridgeProjects::add(const std::shared_ptr<BridgeProjectService>& service) {
  std::lock_guard lock(mutex_);
  for (auto it = services_.begin(); it != services_.end();) it = it->second.expired() ? services_.erase(it) : ++it;
  services_[service->project_id()] = service;
}

std::shared_ptr<BridgeProjectService> BridgeProjects::find(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(project_id);
  return it == services_.end() ? nullptr : it->second.lock();
}

}  // namespace tw2::vossel_bridge
