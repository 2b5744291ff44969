/*
 * Turns a slot number and a value into an engine event for one execution context. The context is
 * taken when the reporter is made, so later reports go to it even if another is current by then.
 */
#include "vossel/repository/store_event_reporter.hpp"

#include <any>
#include <utility>

#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::repository {

StoreEventReporter::StoreEventReporter(std::shared_ptr<storage::ExecutionContext> context)
    : context_(std::move(context)) {}

void StoreEventReporter::report(std::size_t slot, std::uint64_t value) const {
  // An unknown slot is dropped silently, as is a null context.
  if (slot >= kStoreEventKinds.size() || !context_) return;
  storage::EngineEvent event{kStoreEventKinds[slot], std::any(StoreEvent{value})};
  storage::send_engine_event_if_admitted(*context_, std::move(event), std::nullopt);
}

std::optional<StoreEventReporter> make_store_event_reporter() {
  auto context = storage::try_current_execution_context();
  if (!context) return std::nullopt;
  return StoreEventReporter(std::move(context));
}

}  // namespace vossel::repository
