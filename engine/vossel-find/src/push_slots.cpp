#include "vossel/find/push_slots.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "vossel/storage/execution_context.hpp"

namespace vossel::find {

std::shared_ptr<PushSlots> push_slots_of_current_context() {
  const std::shared_ptr<storage::ExecutionContext> context = storage::try_current_execution_context();
  if (!context) return std::make_shared<PushSlots>();
  static std::mutex lock;
  // Keyed by the context's address; a context that ended leaves an expired
  // entry, dropped before a new one can reuse its address.
  static std::map<const storage::ExecutionContext*,
                  std::pair<std::weak_ptr<storage::ExecutionContext>, std::shared_ptr<PushSlots>>>
      slots;  // guarded by lock
  std::lock_guard guard(lock);
  std::erase_if(slots, [](const auto& entry) { return entry.second.first.expired(); });
  auto& slot = slots[context.get()];
  if (!slot.second) slot = {context, std::make_shared<PushSlots>()};
  return slot.second;
}

}  // namespace vossel::find
