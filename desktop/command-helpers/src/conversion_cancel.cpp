/*
 * Connects a cancel request to a running conversion through one shared atomic flag. Registration
 * stores the flag in the map and gives the same flag to the guard; cancelling looks it up by id
 * and sets it, and destroying the guard erases the entry.
 */
#include "tw2/command_helpers/conversion_cancel.hpp"

namespace tw2::command_helpers {

ConversionCancelGuard::ConversionCancelGuard(ConversionCancelRegistry& registry, std::string id,
                                             std::shared_ptr<std::atomic<bool>> flag)
    : registry_(registry), id_(std::move(id)), flag_(std::move(flag)) {}

std::unique_ptr<ConversionCancelGuard> register_conversion_cancel_flag(ConversionCancelRegistry& registry,
                                                                       const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(registry.mutex_);
    registry.flags_[id] = flag;
  }
  return std::make_unique<ConversionCancelGuard>(registry, id, flag);
}

void cancel_conversion(ConversionCancelRegistry& registry, const std::string& id) {
  std::lock_guard lock(registry.mutex_);
  if (auto it = registry.flags_.find(id); it != registry.flags_.end()) it->second->store(true);
}

// Runs from the guard's destructor and locks the registry's mutex, so the registry must outlive
// its guards, and a guard must not be destroyed while that mutex is held.
void ConversionCancelGuard::drop_conversion_cancel_guard() {
  std::lock_guard lock(registry_.mutex_);
  registry_.flags_.erase(id_);
}

bool ConversionCancelRegistry::is_registered(const std::string& id) {
  std::lock_guard lock(mutex_);
  return flags_.contains(id);
}

}  // namespace tw2::command_helpers
