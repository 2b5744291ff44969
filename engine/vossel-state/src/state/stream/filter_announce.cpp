/*
 * Emits filter decisions as path events and reads the bypass flag of the current execution
 * context.
 */
#include "vossel/state/diff_filter.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::state {

bool announce_filtered_path(std::string_view display, std::uint8_t decision) {
  return storage::emit_path_event(display, decision);
}

// Without a current context there is no bypass.
bool execution_filter_bypass() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

}  // namespace vossel::state
