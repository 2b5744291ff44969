/*
 * Brings a project's state up to date once a commit has been made: the tree is reloaded, the
 * commit hooks run, then changes and history are reloaded and two slices are published. A failing
 * step does not end the refresh; its error goes to the log and into the report, and the next step
 * still runs. One entry point returns that report, the other drops it.
 */
#include "tw2/vossel_service/after_commit.hpp"

#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/service_bridge.hpp"
#include "tw2/vossel_service/sync_action.hpp"

namespace tw2::vossel_service {

namespace {

void warn_after_commit(AfterCommitReport& report, const VosselServiceBridge& bridge, std::string_view message,
                       std::string_view step, const std::string& error) {
  logging::log(logging::Level::Warn, "app", message, {{"repo", bridge.service().root().string()}, {"error", error}});
  // A tree reload that fails with "timeout" is reported as "tree refresh: timeout"; the longer
  // message goes to the log alone.
  report.refresh_warnings.push_back(std::string(step) + ": " + error);
}

}  // namespace

AfterCommitReport run_after_commit_report(VosselServiceBridge& bridge, const vossel::CommitHookContext& context,
                                          const std::string& revision, const std::vector<std::string>& committed_paths,
                                          const vossel::LogScope& progress) {
  AfterCommitReport report;
  offer_updating_workspace(progress);
  auto tree = bridge.reload_tree();
  if (!tree)
    warn_after_commit(report, bridge, "vossel: tree refresh after a commit failed", "tree refresh",
                      tree.error().display());
  for (const auto& hook : bridge.commit_hooks()) {
    auto done = hook->after_commit(context, revision, committed_paths);
    if (!done) {
      warn_after_commit(report, bridge, "vossel: after_commit hook failed", "after_commit hook", done.error());
      // The first failing hook skips the hooks after it, but the reloads below still run.
      break;
    }
  }
  auto changes = bridge.load_changes(true);
  if (!changes)
    warn_after_commit(report, bridge, "vossel: changes refresh after a commit failed", "changes refresh",
                      changes.error().display());
  auto history = bridge.reload_service_history();
  if (!history)
    warn_after_commit(report, bridge, "vossel: history refresh after a commit failed", "history refresh",
                      history.error().display());
  const std::vector<vossel::StateSlice> slices = {vossel::StateSlice::Changes, vossel::StateSlice::Tree};
  bridge.publish_state_slices(slices);
  return report;
}

// The result is a success whatever went wrong in a step, so a caller that needs the warnings has
// to use run_after_commit_report.
std::expected<void, vcs::VcsError> run_after_commit_steps(VosselServiceBridge& bridge,
                                                          const vossel::CommitHookContext& context,
                                                          const std::string& revision,
                                                          const std::vector<std::string>& committed_paths,
                                                          const vossel::LogScope& progress) {
  run_after_commit_report(bridge, context, revision, committed_paths, progress);
  return {};
}

}  // namespace tw2::vossel_service
