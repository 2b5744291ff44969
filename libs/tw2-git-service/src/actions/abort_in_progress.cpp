/*
 * Ends the git operation the repository is in the middle of and refreshes the stored state. A
 * status read picks the operation, then the matching abort and the reload both run under the
 * action guard. A failure up to and including the abort is returned as an error, while a failed
 * reload becomes a warning text inside a successful result.
 */
#include "tw2/git_service/actions/abort_in_progress.hpp"

#include "tw2/git/interrupted_ops.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

namespace ops = git::in_progress_ops;

}  // namespace

git::GitExpected<std::optional<std::string>> abort_in_progress(GitRepoService& service) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  if (!status) return std::unexpected(std::move(status.error()));
  const git::InProgressOp op = status->in_progress.value_or(git::InProgressOp(ops::None{}));
  logging::log(logging::Level::Info, "app", "abort_in_progress: dispatching", {{"op", git::in_progress_debug_form(op)}});

  ActionGuard guard = acquire_action_guard(service);
  const auto& handles = service.provider();
  const auto& root = service.root();
  git::GitExpected<void> aborted;
  // With nothing to abort the call succeeds without a warning, and the reload is skipped.
  if (std::holds_alternative<ops::None>(op)) {
    logging::log(logging::Level::Info, "app", "abort_in_progress: no op active, no-op");
    return std::nullopt;
  } else if (std::holds_alternative<ops::Merge>(op)) {
    aborted = git::abort_merge(handles, root);
  } else if (std::holds_alternative<ops::Rebase>(op)) {
    aborted = git::abort_rebase(handles, root);
  } else if (std::holds_alternative<ops::CherryPick>(op)) {
    aborted = git::abort_cherry_pick(handles, root);
  } else if (std::holds_alternative<ops::Revert>(op)) {
    aborted = git::abort_revert(handles, root);
  } else {
    // Takes every alternative not tested above, so a kind added to the variant lands here without
    // a compile error.
    aborted = git::reset_stale(handles, root);
  }
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  // Held through the reload: the next action starts from the state published
  // after the abort, not from the interrupted one. The abort stands either way.
  auto reloaded = reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Branches,
                                                           SliceKind::Tree, SliceKind::RepoInfo, SliceKind::PullState});
  // This text is the value of a successful result; an error would suggest that the abort itself
  // had failed.
  if (!reloaded)
    return "The operation went on, but the repository view could not be refreshed: " + reloaded.error().user_message();
  return std::nullopt;
}

}  // namespace tw2::git_service
