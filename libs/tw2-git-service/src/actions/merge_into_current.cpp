/*
 * Brings a named source into the checked-out branch by running git merge, or git rebase when the
 * strategy is not Merge and HEAD has commits of its own. One status snapshot feeds the early
 * refusals, the check for partly staged files and the unstaging, so those steps judge the same
 * picture. LFS objects are fetched before the action guard is taken; git then runs under a token
 * the caller cannot cancel. Submodules, after-merge hooks and the state reload follow in that
 * order.
 */
#include "tw2/git_service/actions/merge_into_current.hpp"

#include "tw2/git/arg_guards.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/status_selectors.hpp"
#include "tw2/git_service/submodule_steps.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;
using Kind = git::WorkingCopyFileStatus::Kind;

void progress(const git::ProgressRelay& run, const char* text) {
  git::try_send_progress(run.sender, git::ProgressUpdate::message(text));
}

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

std::string PartiallyStaged::display_text() const {
  return std::string("Tarnwick stopped the ") + (stopped_ == Stopped::Merge ? "merge" : "take") +
         ": these files have staged changes with further changes on top, and the merge would lose the staged "
         "version: " + join(paths_) + ". Stage the rest of their changes or commit them first.";
}

std::string PartiallyStaged::debug_text() const {
  return std::string("PartiallyStaged { stopped: ") + (stopped_ == Stopped::Merge ? "Merge" : "Take") +
         ", paths: [" + join(paths_) + "] }";
}

vcs::ErrorDetails PartiallyStaged::details() const { return {{"paths", join(paths_)}}; }

// Judges by the index column alone: a file edited only in the working tree is left out. A staged
// rename adds just the entry's own path, so a caller that unstages must add the old name itself.
std::vector<std::string> staged_change_paths(const std::vector<git::WorkingCopyEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries)
    if (e.index_status.kind != Kind::Unchanged && e.index_status.kind != Kind::Untracked) paths.push_back(e.path);
  return paths;
}

// Conflicts come back as an outcome with has_conflicts set, not as an error. An error does not
// always mean nothing happened, since the submodule and refresh failures come after git has
// changed the repository.
GitExpected<MergeOutcome> merge_into_current_action(GitRepoService& service, const git::ProgressRelay& run,
                                                    std::string_view source, MergeStrategy strategy,
                                                    bool no_commit) {
  const auto& handles = service.provider();
  const auto& root = service.root();
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  if (auto refused = git::check_merge_options(no_commit, strategy != MergeStrategy::Merge); !refused)
    return std::unexpected(refused.error());
  if (auto refused = git::refuse_option_text(source, "branch name"); !refused)
    return std::unexpected(refused.error());

  auto status = git::get_status_single_flight(handles, root, run.cancel);
  if (!status) return std::unexpected(status.error());
  // The stored record is renewed from this status before it is read back, otherwise the four
  // refusals below could judge an earlier state. With no record at all they are skipped.
  if (auto r = update_repo_info_from_status(service, *status); !r) return std::unexpected(r.error());
  if (const auto info = read_repository_info_record(service)) {
    if (info->is_detached) return std::unexpected(vcs::VcsError(vcs::vcs_errors::DetachedHead{}));
    if (info->is_merging) return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
    if (info->is_rebasing) return std::unexpected(vcs::VcsError(vcs::vcs_errors::RebaseInProgress{}));
    if (info->has_conflicts) return std::unexpected(vcs::VcsError(vcs::vcs_errors::ConflictsInIndex{}));
  }
  // Must come before the unstaging: a file staged as version A and then edited to B would keep
  // only B once its index entry is reset.
  if (auto partly = partly_staged_paths(status->entries); !partly.empty()) {
    auto kind = std::make_shared<const PartiallyStaged>(PartiallyStaged::Stopped::Merge, std::move(partly));
    // Built while kind still owns the object, because the next statement moves the pointer into
    // the error.
    std::string text = kind->display_text();
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::CommandFailed{1, std::move(text), std::move(kind)}));
  }

  // Stays empty when HEAD names no commit, as on a branch without commits; up_to_date is then
  // false and the submodule step receives no previous commit.
  std::optional<std::string> previous_head;
  if (auto head = git::run_git_capture_stdout(handles, root, {"rev-parse", "--verify", "--end-of-options", "HEAD"}))
    previous_head = std::string(git::trim(*head));

  if (run.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  // git merge refuses to start when the index differs from HEAD, so staged changes are turned back
  // into working tree changes first.
  if (const auto staged = staged_change_paths(status->entries); !staged.empty()) {
    std::vector<std::filesystem::path> list(staged.begin(), staged.end());
    // A staged rename unstaged by its new name alone would leave the old
    // name's deletion staged, and git refuses to merge over it.
    for (const auto& e : status->entries)
      if (e.index_status.kind == Kind::Renamed && !e.index_status.from.empty()) list.emplace_back(e.index_status.from);
    if (auto r = git::unstage_paths(handles, root, list); !r) return std::unexpected(r.error());
  }

  const std::string resolved_source = resolve_merge_source(service, source);
  std::string merge_source = resolved_source;
  const std::string current_branch =
      read_repository_info_record(service).and_then([](const RepoInfo& i) { return i.current_branch; }).value_or("");

  std::vector<std::string> changed;
  // A listing that fails leaves changed empty: the lock check is then skipped and the prefetch
  // gets no paths, but the merge still goes ahead.
  if (auto list = git::list_changed_paths(handles, root, "HEAD.." + merge_source)) changed = std::move(*list);
  if (!changed.empty()) {
    std::vector<std::string> locked;
    for (const auto& record : git::find_locked_files(root, changed))
      if (record.locked) locked.push_back(record.path);
    if (!locked.empty())
      return std::unexpected(
          vcs::VcsError::internal("Cannot merge — files are locked by another application: " + join(locked)));
  }

  progress(run, "Fetching LFS objects…");
  const auto scope = git::open_progress_scope(run);
  // The two numbers are start and width: the LFS fetch has 0 to 0.9 of the bar and git has 0.9 to
  // 1.0.
  const auto lfs_relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.0F, 0.9F), run.cancel);
  git::prefetch_lfs_for_paths(handles, root, merge_source, changed, lfs_relay);
  if (run.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));

  // Taken only after the download, so a long LFS fetch does not hold it, and released by hand
  // before either reload below.
  ActionGuard guard = acquire_action_guard(service);
  progress(run, "Merging…");
  if (merge_source.starts_with("refs/")) {
    // Turns a full ref such as refs/heads/topic into topic for git's command line. If git fails or
    // prints nothing, the full ref is used.
    auto shortened = git::run_git_capture_stdout(handles, root, {"rev-parse", "--abbrev-ref=loose", merge_source});
    if (shortened && !git::trim(*shortened).empty()) merge_source = std::string(git::trim(*shortened));
  }
  const auto merge_relay = git::start_progress_relay(git::narrow_progress_scope(scope, 0.9F, 0.1F), run.cancel);

  std::uint32_t local_commits = 0;
  // Counts the commits HEAD has and the source lacks. With 0 of them and 3 new ones on the source,
  // a rebase has nothing to replay, so the merge command runs and can simply fast-forward.
  if (strategy != MergeStrategy::Merge) local_commits = git::count_commits(handles, root, merge_source + "..HEAD");

  MergeOutcome outcome;
  // A merge or rebase stopped halfway leaves a half-written working tree
  // behind: once git starts writing, it runs to its end.
  git::try_send_progress(run.sender, git::ProgressUpdate{git::ProgressUpdate::Kind::Cancelable, {}, 0, false});
  const vcs::CancellationToken to_the_end;
  git::GitCommand command = git::new_git_command(handles, root);
  GitExpected<git::GitOutput> ran = git::GitOutput{};
  const bool rebasing = strategy != MergeStrategy::Merge && local_commits > 0;
  if (rebasing) {
    // --autostash is needed because rebase refuses a working tree with edits, and the unstaging
    // above may just have produced some. Signing is switched off for this one command.
    command.add_args({"-c", "commit.gpgsign=false", "rebase", "--autostash", "--end-of-options"});
    command.arg(merge_source);
    ran = git::run_git_with_progress(std::move(command), to_the_end, merge_relay.sender);
  } else {
    command.add_args({"-c", "commit.gpgsign=false", "merge"});
    if (no_commit) command.arg("--no-commit");
    command.arg("--end-of-options").arg(merge_source);
    ran = git::run_git_command(std::move(command), to_the_end);
  }
  if (ran) {
    outcome.fast_forward = !rebasing && git::contains(ran->stdout_text, "Fast-forward");
    auto head = git::run_git_capture_stdout(handles, root, {"rev-parse", "--verify", "--end-of-options", "HEAD"});
    outcome.up_to_date = previous_head && head && git::trim(*head) == *previous_head;
  } else if (ran.error().is<vcs::vcs_errors::Cancelled>()) {
    return std::unexpected(ran.error());
  } else {
    // git exits with a failure both for conflicts and for real errors. Unmerged paths tell them
    // apart: with at least one the action carries on as a conflicted outcome, with none the git
    // error is returned.
    outcome.conflicts = git::list_unmerged_paths(handles, root);
    if (outcome.conflicts.empty()) return std::unexpected(git::attach_git_error_class(std::move(ran.error())));
    outcome.has_conflicts = true;
  }

  // Git's change stands from here on: a later failure fails the action with
  // words that say the merge was made.
  const std::vector<SliceKind> slices{SliceKind::History,  SliceKind::Changes,  SliceKind::Tree,
                                      SliceKind::Branches, SliceKind::RepoInfo, SliceKind::PullState};
  progress(run, "Updating submodules…");
  if (auto report = update_submodules_after_merge(service, previous_head, run); !report) {
    guard.release();
    // The view must show the new HEAD even so; the submodule failure is the one told.
    (void)reload_state_after_head_change(service, slices);
    // The text is put together first, because the return below moves the error it quotes.
    const std::string message =
        "The merge was made, but the submodules could not be updated: " + report.error().user_message();
    return std::unexpected(std::move(report.error()).with_user_message(message));
  }
  // Hooks see the ref that was resolved, not the short name given to git.
  const MergeHookContext context{root, resolved_source, current_branch, strategy};
  (void)run_after_merge_hooks(service.hooks(), context);
  guard.release();

  progress(run, "Refreshing…");
  if (auto r = reload_state_after_head_change(service, slices); !r) {
    const std::string message =
        "The merge was made, but the repository view could not be refreshed: " + r.error().user_message();
    return std::unexpected(std::move(r.error()).with_user_message(message));
  }
  return outcome;
}

}  // namespace tw2::git_service
