/*
 * Switches the working tree to another branch or revision and carries uncommitted changes across
 * through an automatic stash. Checks that can refuse the switch come first, then the stash, the
 * hooks and the LFS download, and last the checkout, the submodule update and the return of the
 * changes. The stash step and the steps from the fast-forward on each run under an action guard;
 * hooks before the switch and the download do not. Once the checkout has succeeded, errors say
 * that the branch was switched, and trouble with restoring the stash becomes part of a successful
 * outcome.
 */
#include "tw2/git_service/actions/switch_branch.hpp"

#include <cstdio>
#include <memory>

#include "tw2/git/branch_ops.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/stash.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

void progress(const git::ProgressRelay& run, const char* text) {
  git::try_send_progress(run.sender, git::ProgressUpdate::message(text));
}

// Gives a plan when the target is a local branch that is behind its upstream and has no commits of
// its own. Ahead 0 and behind 3 gives a plan with 3; ahead 1 and behind 3 gives none, because the
// branch has diverged. A failed query also gives none, so the switch goes on without the
// fast-forward.
std::optional<FastForwardPlan> plan_fast_forward(GitRepoService& service, std::string_view target) {
  const auto resolved = git::resolve_checkout_target(service.provider(), service.root(), target);
  const auto* local = std::get_if<git::checkout_targets::Local>(&resolved);
  if (!local) return std::nullopt;
  auto upstream = git::branch_upstream_ref(service.provider(), service.root(), local->name);
  if (!upstream) return std::nullopt;
  auto counts = git::count_ahead_behind(service.provider(), service.root(), local->name, *upstream);
  if (!counts || counts->first != 0 || counts->second == 0) return std::nullopt;
  return FastForwardPlan{local->name, *upstream, counts->second};
}

// Returns an empty text when no record is locked, which the caller takes as permission to go on.
std::string joined(const std::vector<git::LockedFileRecord>& records) {
  std::string text;
  for (const auto& record : records) {
    if (!record.locked) continue;
    if (!text.empty()) text += ", ";
    text += record.path;
  }
  return text;
}

}  // namespace

// Git can report success for a stash push that saved nothing, and the top entry is then the same
// as before. Returning it would later pop an older stash of the user's. With no entry before and
// one after, the new one is returned.
std::optional<std::string> new_autostash_oid(const std::optional<std::string>& after,
                                             const std::optional<std::string>& before) {
  if (after && after != before) return after;
  return std::nullopt;
}

// Local changes are stashed whatever `bring_changes` says; the flag decides whether they are
// restored afterwards or stay in the stash list.
GitExpected<BranchSwitchOutcome> switch_branch_action(GitRepoService& service, const git::ProgressRelay& run,
                                                      std::string_view target, bool bring_changes) {
  const auto& handles = service.provider();
  const auto& root = service.root();
  // The target ends up on git command lines, where a leading dash would make it an option.
  if (auto refused = git::refuse_option_text(target, "branch or revision"); !refused)
    return std::unexpected(refused.error());
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));

  progress(run, "Checking working copy…");
  auto status = git::get_status_single_flight(handles, root, run.cancel);
  if (!status) return std::unexpected(status.error());
  if (status->is_merging) return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
  if (status->is_rebasing) return std::unexpected(vcs::VcsError(vcs::vcs_errors::RebaseInProgress{}));
  if (auto r = update_repo_info_from_status(service, *status); !r) return std::unexpected(r.error());
  // Submodule entries are left out because a stash does not save the work inside a submodule; the
  // submodule check further down deals with those.
  std::size_t changed_entries = 0;
  for (const auto& entry : status->entries)
    if (!entry.submodule_state) ++changed_entries;

  const auto plan = plan_fast_forward(service, target);
  // Read before HEAD moves, as the submodule update needs the old commit to compare with. It stays
  // unset when HEAD names no commit, as in a new repository.
  std::optional<std::string> previous_head;
  if (auto head = git::run_git_capture_stdout(handles, root, {"rev-parse", "--verify", "--end-of-options", "HEAD"}))
    previous_head = std::string(git::trim(*head));

  // Checked before the stash is made, so a submodule with local changes or a missing commit stops
  // the switch with everything still in place.
  const auto submodules = plan_submodule_checkout(service, target);
  for (const auto& entry : submodules) {
    if (entry.clean) continue;
    return std::unexpected(git::submodule_has_local_changes_error(entry.path));
  }
  if (auto r = check_submodule_commits_present(service, submodules); !r) return std::unexpected(r.error());

  // A failed listing leaves this empty: the lock check is then skipped, and the LFS download below
  // gets no paths.
  std::vector<std::string> changed;
  if (auto list = git::list_changed_paths(handles, root, "HEAD.." + std::string(target))) changed = std::move(*list);
  if (!changed.empty()) {
    // A file held open by another program could make the checkout fail after it has begun to
    // write, so locks are looked for first.
    const auto records = git::find_locked_files(root, changed);
    if (const std::string locked = joined(records); !locked.empty())
      return std::unexpected(
          vcs::VcsError::internal("Cannot switch — files are locked by another application: " + locked));
  }
  // Last chance to cancel before the stash changes the working tree.
  if (run.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));

  std::optional<std::string> autostash;
  if (changed_entries > 0) {
    progress(run, "Stashing changes…");
    // Held across both reads of the stash top and the push, so another action that takes the guard
    // cannot add an entry between them. It ends with this block, before the hooks run.
    ActionGuard guard = acquire_action_guard(service);
    auto before = git::stash_top_oid(handles, root);
    if (!before) return std::unexpected(before.error());
    if (auto r = git::push_stash(handles, root, {}, "Autostash on switching to " + std::string(target), true, false);
        !r)
      return std::unexpected(r.error());
    auto after = git::stash_top_oid(handles, root);
    if (!after) return std::unexpected(after.error());
    autostash = new_autostash_oid(*after, *before);
  }

  // Taken before the checkout, because the hooks that run after it must still be told which branch
  // was left.
  const std::optional<std::string> previous_branch =
      read_repository_info_record(service).and_then([](const RepoInfo& info) { return info.current_branch; });
  const BranchSwitchHookContext context{root, std::string(target), previous_branch};
  // A failure from here until the checkout stands leaves the changes in the
  // autostash: the user must learn where they are.
  const auto kept_in_stash = [&](vcs::VcsError error) {
    if (!autostash) return error;
    // The text is built before the error is moved from in the next statement.
    std::string message = stash_kept_warning(error.user_message());
    return std::move(error).with_user_message(std::move(message));
  };
  // An error from these hooks stops the switch, unlike the result of the later hooks, which is
  // ignored.
  if (auto r = run_before_branch_switch_hooks(service.hooks(), context); !r)
    return std::unexpected(kept_in_stash(std::move(r.error())));

  progress(run, "Fetching LFS objects…");
  const auto scope = git::open_progress_scope(run);
  // The download covers the first 0.9 of the progress bar and the checkout starts at 0.9 with the
  // remaining 0.1.
  const auto lfs_relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.0F, 0.9F), run.cancel);
  git::prefetch_lfs_for_paths(handles, root, target, changed, lfs_relay);
  // A cancel heard by the fetch (or a hook) ends the switch before anything
  // but the autostash has changed; the user must learn where the changes are.
  if (run.cancel.is_cancelled()) {
    return std::unexpected(kept_in_stash(vcs::VcsError(vcs::vcs_errors::Cancelled{})));
  }

  BranchSwitchOutcome outcome;
  ActionGuard guard = acquire_action_guard(service);
  // Done before the checkout, so the working tree is written once, at the newer commit. A failure
  // is merely logged, and the switch goes on to the branch where it stands.
  if (plan) {
    progress(run, "Updating to server state…");
    if (auto r = git::fast_forward_branch(handles, root, plan->branch, plan->upstream); !r)
      std::fprintf(stderr, "Failed to fast-forward %s to %s: %s\n", plan->branch.c_str(), plan->upstream.c_str(),
                   r.error().display().c_str());
    else
      outcome.fast_forward = FastForwardReport{plan->branch, plan->behind};
  }

  progress(run, "Switching branch…");
  // A checkout stopped halfway leaves a half-written working tree behind:
  // once git starts writing, it runs to its end under a token of its own.
  git::try_send_progress(run.sender, git::ProgressUpdate{git::ProgressUpdate::Kind::Cancelable, {}, 0, false});
  // The fresh token is never cancelled, and the message above tells the interface that cancelling
  // is no longer offered.
  const auto checkout_relay =
      git::start_progress_relay(git::narrow_progress_scope(scope, 0.9F, 0.1F), vcs::CancellationToken());
  if (auto r = git::checkout_branch(handles, root, target, checkout_relay); !r)
    return std::unexpected(kept_in_stash(std::move(r.error())));

  progress(run, "Updating submodules…");
  // The switch stands from here on: a later failure fails the action with
  // words that say so; the autostash stays in the stash list.
  if (auto report = update_submodules_after_switch(service, previous_head, run); report) {
    outcome.submodules = std::move(*report);
  } else {
    // The reload reads without the guard, as on the normal path.
    guard.release();
    // The view must show the new HEAD even so; the submodule failure is the one told.
    (void)reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Tree,
                                                   SliceKind::Branches, SliceKind::RepoInfo, SliceKind::PullState});
    // Built while the error is still whole; the return below moves it away.
    const std::string message =
        "The branch was switched, but the submodules could not be updated: " + report.error().user_message();
    return std::unexpected(std::move(report.error()).with_user_message(message));
  }

  (void)run_after_branch_switch_hooks(service.hooks(), context);

  if (autostash && bring_changes) {
    progress(run, "Restoring changes…");
    // The entry is looked up by its object id, since its position in the list may have changed
    // after other stashes were added or dropped.
    auto index = git::find_stash_index(handles, root, *autostash);
    if (!index) {
      std::fprintf(stderr, "Failed to look up the autostash after branch switch: %s\n",
                   index.error().display().c_str());
      outcome.restore_warning = stash_kept_warning(index.error().user_message());
    } else if (!*index) {
      // The commit can outlive its list entry, so the user is given an id that `git stash apply`
      // accepts.
      const std::string id = short_commit_id(*autostash);
      outcome.restore_warning = "Your changes are no longer in the stash list. They were saved as commit " + id +
                                "; `git stash apply " + id + "` restores them.";
    } else if (auto popped = git::pop_stash(handles, root, **index); !popped) {
      std::fprintf(stderr, "Failed to pop stash after branch switch: %s\n", popped.error().display().c_str());
      outcome.restore_warning = stash_kept_warning(popped.error().user_message());
    } else if (const auto* conflicts = std::get_if<git::stash_outcomes::Conflicts>(&*popped)) {
      // Conflicts are not an error: the switch stands, and the outcome lists the paths for the
      // user to resolve.
      outcome.stash_conflicts = StashConflictReport{conflicts->paths, conflicts->branch};
    }
  }
  // Released once the last git step that changes anything is done; the reload below does not need
  // it.
  guard.release();

  progress(run, "Refreshing…");
  // Lists each slice that depends on HEAD or the working tree, including branches and pull state,
  // which a fast-forward also changes.
  if (auto r = reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Tree,
                                                        SliceKind::Branches, SliceKind::RepoInfo,
                                                        SliceKind::PullState});
      !r) {
    const std::string message =
        "The branch was switched, but the repository view could not be refreshed: " + r.error().user_message();
    return std::unexpected(std::move(r.error()).with_user_message(message));
  }
  return outcome;
}

}  // namespace tw2::git_service
