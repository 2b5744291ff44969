#include "tw2/command_helpers/conversion_cancel.hpp"

namespace tw2::command_helpers {

ConversionCancelGuard::ConversionCancelGuard(ConversionCancelRegistry& registry, std::string id,
                                             std::shared_ptr<std::atomic<bool>> flag)
    : registry_(registry), id_(std::move(id)), flag_(std::move(flag)) {}

ConversionCancelGuard::~ConversionCancelGuard() {
  std::lock_guard lock(registry_.mutex_);
  registry_.flags_.erase(id_);
}

std::unique_ptr<ConversionCancelGuard> ConversionCancelRegistry::register_flag(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    flags_[id] = flag;
  }
  return std::make_unique<ConversionCancelGuard>(*this, id, flag);
}

void ConversionCancelRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = flags_.find(id); it != flags_.end()) it->second->store(true);
}

bool ConversionCancelRegistry::is_registered(const std::string& id) {
  std::lock_guard lock(mutex_);
  return flags_.contains(id);
}

}  // namespace tw2::command_helpers
