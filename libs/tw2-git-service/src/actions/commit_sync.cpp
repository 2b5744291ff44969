/*
 * Commits pending changes and brings the branch in line with its server, and pushes a single
 * submodule on the same terms. commit_and_sync may pull first, then commits, then pulls and
 * pushes; once the commit exists, a later failure is reported as an outcome that still carries it.
 * push_submodule_flow wraps sync_and_push_repository, which syncs before it pushes and goes round
 * once more when the server rejects the push in a retryable way. Progress runs through one relay
 * per operation, with the steps taking shares of it, and errors travel back as GitExpected while
 * expected stops are variants of the outcome types.
 */
#include "tw2/git_service/actions/commit_sync.hpp"

#include <algorithm>

#include "tw2/git/error_class.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/actions/push_fetch.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

git::ProgressRelay context_relay(const ActionContext& context) {
  return git::ProgressRelay{context.cancel, context.progress, nullptr};
}

// The pull state never fails (a failed run counts as nothing), so a
// repository git cannot read is told apart first: it must not pass for one
// with nothing to push. No status: it decides nothing about outgoing commits.
GitExpected<bool> has_commits_to_push(GitRepoService& service) {
  if (auto readable = git::query_git_dir(service.provider(), service.root()); !readable)
    return std::unexpected(std::move(readable.error()));
  return git::pull_state(service.provider(), service.root(), std::nullopt, nullptr).commits_to_push > 0;
}

// Both tests are needed: the category says the server refused the push, is_retryable that another
// try can help. A failure without a classification counts as not retryable, so
// sync_and_push_repository hands it back instead of fetching.
bool is_retryable_push_rejection(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (failed == nullptr || !failed->classification) return false;
  return failed->classification->category() == "push_rejection" && failed->classification->is_retryable();
}

// For text shown to the user: "libs\core" becomes "libs/core". The id itself is passed on and
// returned in its given form.
std::string repo_text(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// An error from here means that this call made no commit, though the pull before it may already
// have run. After the commit the result is CommittedSyncFailed or Synced, so the caller can tell
// that the work is recorded.
GitExpected<CommitSyncOutcome> commit_and_sync(GitRepoService& service, CommitRequest request,
                                               git::PullStrategy strategy, const ActionContext& context) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  const auto& handles = service.provider();
  auto status = git::get_status_single_flight(handles, service.root(), context.cancel.child_token());
  // A failed status does not end the action: pull_state then gets a null pointer in its place, and
  // the commit is still tried.
  const git::PullStateInfo state =
      git::pull_state(handles, service.root(), std::nullopt, status ? &*status : nullptr);
  // The pull before the commit fills the whole bar, and the commit's and the
  // sync's shares each count from their start again: one relay over the whole
  // range keeps the bar from falling back between them.
  const auto root = git::open_progress_scope(context_relay(context));
  const auto whole = git::start_progress_relay(git::narrow_progress_scope(root, 0.0F, 1.0F), context.cancel);
  std::optional<RepositoryPullResult> pulled_first;
  // Pulling first is for a branch that is purely behind. With 3 commits to pull and 0 to push it
  // runs; with 3 and 1 the branches have diverged, and the commit comes first and pull_then_push
  // deals with both sides. Pending changes that conflict with the incoming ones also skip it, so
  // they are committed before anything is pulled.
  if (state.commits_to_pull > 0 && state.commits_to_push == 0 && !state.has_conflicting_pending_changes) {
    auto pulled = run_repository_sync(service, strategy, state, whole);
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    // Nothing has been committed at this point, and the pending changes stay as they are for the
    // user to sort out.
    if (auto* blocked = std::get_if<BlockedByLocalChanges>(&*pulled)) return commit_sync::PullFirstStopped{*blocked};
    pulled_first = std::get<RepositoryPullResult>(*pulled);
  }
  const auto scope = git::open_progress_scope(whole);
  // Replaces whatever progress sender the caller put in the request, so the commit reports into
  // its own share of the bar, below the 0.2 mark where the sync's share starts.
  request.progress = git::start_progress_relay(git::narrow_progress_scope(scope, 0.0F, 0.2F), context.cancel);
  const auto sync_relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.2F, 0.8F), context.cancel);
  auto committed = commit_changes_action(service, request);
  if (!committed) {
    // Having nothing to commit is an answer and not an error; it also ends the action, so no sync
    // follows.
    if (committed.error().is<vcs::vcs_errors::NothingToCommit>()) return commit_sync::NothingToCommit{};
    return std::unexpected(std::move(committed.error()));
  }
  // The commit stands from here on. Only Failed is singled out below; the other sync outcomes
  // travel inside Synced, so a caller has to look there to learn how the sync ended.
  SyncOutcome synced = pull_then_push(service, std::nullopt, strategy, sync_relay);
  if (auto* failed = std::get_if<sync_outcomes::Failed>(&synced))
    return commit_sync::CommittedSyncFailed{std::move(*committed), failed->error};
  // Whoever reads the sync's report learns what the earlier pull did to
  // submodules too; the sync after the commit usually pulls nothing more.
  if (auto* completed = std::get_if<sync_outcomes::Completed>(&synced); completed && pulled_first)
    git::merge_path_list_record(completed->result.report, pulled_first->report);
  // The merge above writes into synced through a pointer, so it has to come before synced is moved
  // out here.
  return commit_sync::Synced{std::move(*committed), std::move(synced), std::move(pulled_first)};
}

// Returns false when there was nothing to push and true after a push. The hook context is prepared
// before the lock is taken and before the push changes anything, and the hooks run only after a
// push that succeeded.
GitExpected<bool> push_stacked_repository(GitRepoService& service, std::string_view repo_id,
                                          const ActionContext& context) {
  auto outgoing = has_commits_to_push(service);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  if (!*outgoing) return false;
  auto hook = prepare_push_context(service, PushOptions{}, context);
  if (!hook) return std::unexpected(std::move(hook.error()));
  {
    // The lock lives in this block alone, so it is gone before the hooks and the reload run.
    auto lock = acquire_action_lock(service, context);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto pushed = push_current_branch(service, PushOptions{},
                                      git::ProgressRelay{context.cancel.child_token(), context.progress, nullptr});
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  (void)run_after_push_hooks(service.hooks(), *hook);
  // Uses a token of its own: the push has happened, so cancelling the action must not keep the
  // view from showing it. For the same reason a failed reload is only logged and the result stays
  // true.
  if (auto r = reload_state_after_head_change(service, {SliceKind::PullState, SliceKind::History, SliceKind::Branches},
                                              vcs::CancellationToken());
      !r)
    logging::log(logging::Level::Warn, "app", "sync: could not refresh a pushed submodule",
                 {{"path", std::string(repo_id)}, {"error", r.error().display()}});
  return true;
}

// Sync, push, and at most one more round. If someone else pushes between our sync and our push,
// the push is rejected, the fetch brings in their commits, the second sync works them in and the
// second push is tried. A second rejection goes to the caller.
GitExpected<SyncPushOutcome> sync_and_push_repository(GitRepoService& service, std::string_view repo_id,
                                                      const ActionContext& context) {
  auto outgoing = has_commits_to_push(service);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  if (!*outgoing) return sync_push::NothingToPush{};
  // Three results in one: an error, an outcome that ends the whole run (conflicts or blocking
  // local changes), or an empty optional, which means go on to the push.
  auto sync_once = [&]() -> GitExpected<std::optional<SyncPushOutcome>> {
    auto synced = sync_stack_repository(service, context_relay(context));
    if (!synced) return std::unexpected(std::move(synced.error()));
    if (auto* c = std::get_if<stack_sync::Conflicted>(&*synced)) return std::optional<SyncPushOutcome>(*c);
    if (auto* b = std::get_if<BlockedByLocalChanges>(&*synced)) return std::optional<SyncPushOutcome>(*b);
    return std::optional<SyncPushOutcome>{};
  };
  auto first = sync_once();
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) return **first;
  auto pushed = push_stacked_repository(service, repo_id, context);
  if (pushed) return sync_push::Pushed{};
  if (!is_retryable_push_rejection(pushed.error())) return std::unexpected(std::move(pushed.error()));
  // The rejection says the server has commits this clone has not seen; without the fetch the
  // second sync could work from the same old state and the push would be refused again.
  if (auto fetched = fetch_action(service, FetchOptions{}, context); !fetched)
    return std::unexpected(std::move(fetched.error()));
  auto second = sync_once();
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second) return **second;
  auto retried = push_stacked_repository(service, repo_id, context);
  if (!retried) return std::unexpected(std::move(retried.error()));
  return sync_push::Pushed{};
}

// Returns the ids that were pushed: a list holding repo_id, or an empty one when nothing was
// outgoing.
GitExpected<std::vector<std::string>> push_submodule_flow(std::string_view repo_id, GitRepoService& service,
                                                          const ActionContext& context) {
  const std::string shown = repo_text(repo_id);
  // The whole range through one relay: the sync's and the push's steps each
  // count from zero, and the user's bar must not jump back between them.
  const auto scope = git::open_progress_scope(context_relay(context));
  const auto relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.0F, 1.0F), context.cancel);
  // A copy, so the caller's context keeps its own sender; the cancel token stays the caller's.
  ActionContext scoped = context;
  scoped.progress = relay.sender;
  auto outcome = sync_and_push_repository(service, repo_id, scoped);
  if (!outcome) {
    // Reached when the retry was refused too. The new error names the submodule and carries its
    // own kind, so callers can recognise it without parsing the text.
    if (is_retryable_push_rejection(outcome.error())) {
      auto kind = std::make_shared<git::GitErrorKind>(git::git_error_kinds::SubmodulePushRejected{shown});
      return std::unexpected(vcs::VcsError(vcs::vcs_errors::CommandFailed{
          1, "submodule " + shown + ": push rejected, its server has newer commits", std::move(kind)}));
    }
    return std::unexpected(std::move(outcome.error()));
  }
  if (std::holds_alternative<sync_push::Pushed>(*outcome)) return std::vector<std::string>{std::string(repo_id)};
  if (std::holds_alternative<sync_push::NothingToPush>(*outcome)) return std::vector<std::string>{};
  // What remains is a sync that stopped on conflicts or local changes. It is returned as an error,
  // since an empty list would read as nothing to push.
  return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
      shown + " has commits on the server that conflict with yours. Open " + shown +
      ", resolve the conflicts and sync it, then push again."}));
}

}  // namespace tw2::git_service
