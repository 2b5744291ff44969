/*
 * Keeps weak references to services by project id, so nothing here prolongs a service's life.
 */
#include "bridge_projects.hpp"

#include <algorithm>

namespace tw2::vossel_bridge {

void BridgeProjects::add(const std::shared_ptr<BridgeProjectService>& service) {
  std::lock_guard lock(mutex_);
  // Each insertion sweeps the expired references of every id, so an id whose services are all gone
  // leaves the map too.
  for (auto it = services_.begin(); it != services_.end();) {
    std::erase_if(it->second, [](const auto& weak) { return weak.expired(); });
    it = it->second.empty() ? services_.erase(it) : ++it;
  }
  services_[service->project_id()].push_back(service);
}

std::shared_ptr<BridgeProjectService> BridgeProjects::find(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(project_id);
  if (it == services_.end()) return nullptr;
  for (auto candidate = it->second.rbegin(); candidate != it->second.rend(); ++candidate)
    if (auto live = candidate->lock()) return live;
  return nullptr;
}

}  // namespace tw2::vossel_bridge
