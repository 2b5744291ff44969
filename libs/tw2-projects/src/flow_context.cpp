/*
 * Turns a flow's context into the relay that git calls report through, carrying the cancel token
 * even without a progress target.
 */
#include "tw2/projects/flows/flow_context.hpp"

#include "tw2/git/progress_bridge.hpp"

namespace tw2::projects {

git::ProgressRelay flow_progress_relay(const FlowContext& context) {
  if (!context.progress) return git::ProgressRelay{context.token, nullptr, nullptr};
  return git::progress_relay_from(vcs::ProgressHandle{context.token, *context.progress, nullptr});
}

}  // namespace tw2::projects
