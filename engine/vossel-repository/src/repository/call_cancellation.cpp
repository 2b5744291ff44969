/*
 * Keeps a process-wide table from execution context to cancel token, so code running under a
 * context can find its token without having it passed down. One mutex guards the table. Entries
 * refer to their context weakly, so being listed does not keep a context alive.
 */
#include "vossel/repository/call_cancellation.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace vossel::repository {

namespace {

struct AttachedCancellation {
  // The address alone could name a later context at the same place.
  std::weak_ptr<storage::ExecutionContext> context;
  base::CancelToken token;
};

struct CancellationRegistry {
  std::mutex lock;
  std::unordered_map<const storage::ExecutionContext*, AttachedCancellation> entries;
  std::size_t sweep_at = 64;
};

CancellationRegistry& cancellation_registry() {
  static auto* registry = new CancellationRegistry();  // never destroyed: tasks may look up at exit
  return *registry;
}

}  // namespace

void attach_call_cancellation(const std::shared_ptr<storage::ExecutionContext>& context, base::CancelToken token) {
  if (!context) return;
  auto& registry = cancellation_registry();
  std::lock_guard guard(registry.lock);
  if (registry.entries.size() >= registry.sweep_at) {
    std::erase_if(registry.entries, [](const auto& entry) { return entry.second.context.expired(); });
    // Spaces the sweeps out by what survived: 50 live entries put the next sweep at 100, while 10
    // leave it at 64.
    registry.sweep_at = std::max<std::size_t>(64, registry.entries.size() * 2);
  }
  // Attaching again replaces the token, as does a new context at a dead one's address.
  registry.entries.insert_or_assign(context.get(), AttachedCancellation{context, std::move(token)});
}

base::CancelToken call_cancellation(const std::shared_ptr<storage::ExecutionContext>& context) {
  if (!context) return {};
  auto& registry = cancellation_registry();
  std::lock_guard guard(registry.lock);
  const storage::ExecutionContext* key = storage::call_record_key(*context);
  const auto found = registry.entries.find(key);
  if (found == registry.entries.end()) return {};
  // An expired entry locks to null and fails this comparison.
  if (found->second.context.lock().get() != key) return {};
  return found->second.token;
}

base::CancelToken current_call_cancellation() { return call_cancellation(storage::try_current_execution_context()); }

}  // namespace vossel::repository
