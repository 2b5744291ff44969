#pragma once
// The open projects' services of one bridge, by project id. The project
// commands own the services (through the open-project registry); the bridge
// only finds them, so a closed project's service goes with its last holder.
//
// Lock: `mutex_` guards the map, held for a look-up or an insertion only.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "project_service.hpp"

namespace tw2::vossel_bridge {

class BridgeProjects {
 public:
  void add(const std::shared_ptr<BridgeProjectService>& service);
  // The live service of the project; null when none is open.
  std::shared_ptr<BridgeProjectService> find(const std::string& project_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<BridgeProjectService>> services_;  // guarded by mutex_
};

}  // namespace tw2::vossel_bridge
