#pragma once
// The open projects' services of one bridge, by project id. The project
// commands own the services (through the open-project registry); the bridge
// only finds them, so a closed project's service goes with its last holder.
// Two first openings of one project can each build a service; the one the
// registry does not keep is dropped after it was added here, so every live
// service of an id is kept and the latest one still alive is found.
//
// Lock: `mutex_` guards the map, held for a look-up or an insertion only.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "project_service.hpp"

namespace tw2::vossel_bridge {

class BridgeProjects {
 public:
  void add(const std::shared_ptr<BridgeProjectService>& service);
  // The latest added service of the project that is still alive; null when none is.
  std::shared_ptr<BridgeProjectService> find(const std::string& project_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::weak_ptr<BridgeProjectService>>> services_;  // guarded by mutex_
};

}  // namespace tw2::vossel_bridge
