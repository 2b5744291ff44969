/*
 * Derives an operation context whose progress goes through a sender narrowed to a sub-range.
 */
#include "tw2/commands/operations.hpp"

namespace tw2::commands {

OperationContext narrow_operation_context(const OperationContext& context, float start, float end) {
  OperationContext narrowed = context;
  // The third argument is a length, not an end: 0.25 to 0.75 passes 0.25 and 0.5.
  if (context.progress) narrowed.progress = vcs::narrowed_progress_sender(*context.progress, start, end - start);
  return narrowed;
}

}  // namespace tw2::commands
