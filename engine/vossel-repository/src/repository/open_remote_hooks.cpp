#include "vossel/repository/open_remote_hooks.hpp"

#include <mutex>
#include <utility>

namespace vossel::repository {

namespace {

struct InstalledHooks {
  std::mutex lock;
  OpenRemoteHooks hooks;  // guarded by lock
};

InstalledHooks& installed() {
  // Never destroyed: engine threads may still open repositories while the
  // process exits.
  static InstalledHooks* instance = new InstalledHooks();
  return *instance;
}

}  // namespace

OpenRemoteHooks install_open_remote_hooks(OpenRemoteHooks hooks) {
  auto& slot = installed();
  std::lock_guard guard(slot.lock);
  return std::exchange(slot.hooks, std::move(hooks));
}

OpenRemoteHooks open_remote_hooks() {
  auto& slot = installed();
  std::lock_guard guard(slot.lock);
  return slot.hooks;
}

}  // namespace vossel::repository
