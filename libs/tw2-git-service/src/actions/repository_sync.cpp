/*
 * Pulls the service's repository, alone or followed by a push. run_repository_sync is the core: it
 * checks the stored repository state, runs the before-pull hooks, compares local changes with the
 * files to be pulled, and only then pulls with submodules inside a service operation. The combined
 * pull and push and the stack sync both go through it, passing along the pull state they already
 * have so it is not worked out twice. Both report blocked pulls and leftover conflicts as results,
 * not errors.
 */
#include "tw2/git_service/actions/repository_sync.hpp"

#include <algorithm>

#include "tw2/git/conflicts.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/pull_submodules.hpp"
#include "tw2/git/push_sync.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/unpushed_submodules.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/service_operation.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;
using Kind = git::WorkingCopyFileStatus::Kind;

// The files the changes slice lists. A submodule's own work is no file the
// pull overwrites: the submodule steps keep a dirty submodule where it is.
std::set<std::string> listed_changed_files(const ChangesState& changes) {
  std::set<std::string> out;
  for (const TreeNode& node : changes.tree.nodes)
    if (node.parent && node.kind == git::TreeNodeKind::File) out.insert(node.path);
  return out;
}

}  // namespace

// Answers which incoming files also have local changes. Changed paths come from the live status
// and the cached changes slice together; with a null status only the slice speaks. With a and b
// changed and b and c in files_to_pull, the result is b alone.
std::set<std::string> local_changes_touching_incoming(const GitRepoService& service,
                                                      const git::WorkingCopyStatus* status,
                                                      const git::PullStateInfo& state) {
  std::set<std::string> changed;
  if (status) {
    for (const auto& entry : status->entries) {
      if (entry.submodule_state) continue;
      // An untracked file reads untracked in both columns: git would refuse
      // to overwrite it, so it counts through the index column.
      const bool staged = !entry.index_status.is(Kind::Unchanged);
      const bool edited = !entry.worktree_status.is(Kind::Unchanged) && !entry.worktree_status.is(Kind::Untracked) &&
                          !entry.worktree_status.is(Kind::Ignored);
      if (staged || edited) changed.insert(entry.path);
    }
  }
  // A union, not a fallback: an outdated slice can add a collision but cannot hide one that the
  // status shows.
  if (auto cached = read_state_slice_clone(service)) changed.merge(listed_changed_files(*cached));
  std::set<std::string> colliding;
  for (const auto& path : state.files_to_pull)
    if (changed.contains(path)) colliding.insert(path);
  return colliding;
}

// Returns an error for refusals, vetoes and failures, and a value for the other two endings, so
// callers must test for BlockedByLocalChanges before reading a pull result. A given state is taken
// as it is; without one it is computed from the status read here.
GitExpected<RepositorySyncResult> run_repository_sync(GitRepoService& service, git::PullStrategy strategy,
                                                      const std::optional<git::PullStateInfo>& given,
                                                      const git::ProgressRelay& progress) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  // The refusals read the repository as it is now; a failed refresh leaves
  // the stored information, which is still checked.
  (void)reload_state_after_head_change(service, {SliceKind::RepoInfo}, progress.cancel);
  if (const auto info = read_repository_info_record(service)) {
    if (info->is_detached) return std::unexpected(vcs::VcsError(vcs::vcs_errors::DetachedHead{}));
    if (info->has_conflicts) return std::unexpected(vcs::VcsError(vcs::vcs_errors::ConflictsInIndex{}));
    if (info->is_merging) return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
    if (info->is_rebasing) return std::unexpected(vcs::VcsError(vcs::vcs_errors::RebaseInProgress{}));
  }
  // Hooks see only pulls that may go ahead, and a cancelled one may not.
  if (progress.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  const PullHookContext hook_context{service.root(), strategy};
  if (auto vetoed = run_before_pull_hooks(service.hooks(), hook_context); !vetoed)
    return std::unexpected(std::move(vetoed.error()));
  auto status = git::get_status_single_flight(service.provider(), service.root(), progress.cancel);
  // Points into status, which must therefore outlive it. A failed read is not an error here: seen
  // is null, and the collision check works from the cached slice.
  const git::WorkingCopyStatus* seen = status ? &*status : nullptr;
  const git::PullStateInfo state =
      given ? *given : git::pull_state(service.provider(), service.root(), std::nullopt, seen);
  // A cancel heard by the hooks or the status read leaves the status unread:
  // a refusal judged without it would answer a cancelled pull as blocked.
  if (progress.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  // Refused before the pull starts: nothing may change.
  if (auto colliding = local_changes_touching_incoming(service, seen, state); !colliding.empty())
    return BlockedByLocalChanges{std::move(colliding), state};

  return run_git_service_operation<RepositorySyncResult>(service, [&]() -> GitExpected<RepositorySyncResult> {
    // Filled by request.pull below. It stays empty if pull_with_submodule_sync ends without
    // calling that, and a default PullOutcome is then reported.
    std::optional<git::PullOutcome> pulled;
    git::PullWithSubmodulesRequest request;
    request.files_to_pull = state.files_to_pull;
    if (auto cached = read_state_slice_clone(service)) {
      const std::set<std::string> listed = listed_changed_files(*cached);
      request.local_changes.assign(listed.begin(), listed.end());
    }
    // The sync helper decides when the pull runs and supplies the relay, and it learns only
    // success or failure; the outcome itself goes out through pulled.
    request.pull = [&](const git::ProgressRelay& relay) -> GitExpected<void> {
      auto out =
          git::git_pull(service.provider(), service.root(), git::PullRequest{std::nullopt, state, strategy}, relay);
      if (!out) return std::unexpected(std::move(out.error()));
      pulled = std::move(*out);
      return {};
    };
    auto synced = git::pull_with_submodule_sync(service.provider(), service.root(), request, progress);
    if (!synced) return std::unexpected(std::move(synced.error()));
    // The helper can refuse too, after the first check has passed. Its paths are put in the same
    // type, so a caller handles both refusals in one way.
    if (synced->blocked)
      return RepositorySyncResult(
          BlockedByLocalChanges{std::set<std::string>(synced->colliding.begin(), synced->colliding.end()), state});
    RepositoryPullResult result{pulled.value_or(git::PullOutcome{}), std::move(synced->report)};
    // Before the reload; an observer's failure never undoes the pull.
    (void)run_after_pull_hooks(service.hooks(), hook_context);
    return RepositorySyncResult(std::move(result));
  }, ReloadWhenHeadStays::Everything);
}

// Pulls only if there is something to pull, then pushes. A block or conflicts end it before the
// push. A push that fails gives Failed even when the pull went through, and that pull is not
// undone.
SyncOutcome pull_then_push(GitRepoService& service, const std::optional<git::PullStateInfo>& given,
                           git::PullStrategy strategy, const git::ProgressRelay& progress) {
  if (state_not_ready(service)) return sync_outcomes::Failed{vcs::VcsError(vcs::vcs_errors::StateNotReady{})};
  git::PullStateInfo state;
  if (given) {
    state = *given;
  } else {
    auto status = git::get_status_single_flight(service.provider(), service.root(), progress.cancel);
    state = git::pull_state(service.provider(), service.root(), std::nullopt, status ? &*status : nullptr);
  }
  const git::ProgressScope root = git::open_progress_scope(progress);
  // The numbers are start and width: the pull has 0 to 0.5 of the bar and the push 0.5 to 1.0.
  // With nothing to pull, the first half goes unused.
  const git::ProgressRelay pull_relay = git::start_progress_relay(git::narrow_progress_scope(root, 0.0F, 0.5F), progress.cancel);
  const git::ProgressRelay push_relay = git::start_progress_relay(git::narrow_progress_scope(root, 0.5F, 0.5F), progress.cancel);

  sync_outcomes::Completed completed;
  if (state.commits_to_pull > 0) {
    auto synced = run_repository_sync(service, strategy, state, pull_relay);
    if (!synced) return sync_outcomes::Failed{std::move(synced.error())};
    // Has to be tested before the std::get below, which throws when the variant holds the other
    // type.
    if (auto* blocked = std::get_if<BlockedByLocalChanges>(&*synced)) return std::move(*blocked);
    completed.result = std::get<RepositoryPullResult>(std::move(*synced));
    completed.pulled = true;
    if (auto conflicts = git::list_conflicts(service.provider(), service.root()); conflicts && !conflicts->empty()) {
      sync_outcomes::StoppedWithConflicts stopped;
      for (const auto& entry : *conflicts) stopped.paths.push_back(entry.path);
      return stopped;
    }
  }
  const bool has_upstream = git::git_rev_parse_verify(service.provider(), service.root(), "@{upstream}");
  // A branch without an upstream gets one on this push, but only if the remote origin exists. With
  // neither, an ordinary push is tried and its result decides.
  const bool set_upstream = !has_upstream && git::git_remote_get_url(service.provider(), service.root(), "origin");
  auto pushed = run_git_service_operation<std::monostate>(service, [&]() -> GitExpected<std::monostate> {
    auto out = git::git_push_with_upstream(service.provider(), service.root(),
                                           git::PushRequest{std::nullopt, std::nullopt, false, set_upstream},
                                           push_relay);
    if (!out) return std::unexpected(std::move(out.error()));
    return std::monostate{};
  });
  if (!pushed) return sync_outcomes::Failed{std::move(pushed.error())};
  return completed;
}

// A bare push: the state checks and the service operation that pull_then_push puts around its own
// push are left to the caller.
GitExpected<void> push_current_branch(GitRepoService& service, const git::PushRequest& request,
                                      const git::ProgressRelay& progress) {
  return git::git_push_with_upstream(service.provider(), service.root(), request, progress);
}

// Pulls and never pushes. A setting other than Merge is overridden when the repository is a
// submodule whose unpushed commits are recorded by its parent: a rebase gives those commits new
// ids, and the parent would then point at commits no longer on the branch.
GitExpected<StackSyncOutcome> sync_stack_repository(GitRepoService& service, const git::ProgressRelay& progress) {
  const auto& handles = service.provider();
  const auto& root = service.root();
  auto status = git::get_status_single_flight(handles, root, progress.cancel);
  const git::PullStateInfo state = git::pull_state(handles, root, std::nullopt, status ? &*status : nullptr);
  if (state.commits_to_pull == 0) return stack_sync::Synced{};

  git::PullStrategy strategy = service.merge_strategy();
  if (strategy != git::PullStrategy::Merge) {
    git::GitCommand query = git::new_git_command(handles, root);
    // Prints the parent's working tree, or nothing when the repository is no submodule; an empty
    // answer keeps the strategy as set.
    query.args = {"rev-parse", "--show-superproject-working-tree"};
    // Bytes: the parent's folder names need not be UTF-8.
    auto super = git::run_git_command_bytes(std::move(query), vcs::CancellationToken());
    // Unanswered, a parent may still record the commits a rebase would drop.
    if (!super) return std::unexpected(git::attach_git_error_class(std::move(super.error())));
    const std::string parent(git::trim(super->stdout_bytes));
    if (!parent.empty()) {
      auto recorded = git::unpushed_gitlink_changes(handles, parent, "HEAD");
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      if (!recorded->empty()) {
        // These are the commits a rebase would rewrite. If they are c1 and c2 and the parent
        // records c2, the pull becomes a merge; if it records only commits of other submodules,
        // the setting stands.
        auto mine = git::list_commits_in_range(handles, root, "@{upstream}..HEAD");
        if (!mine) return std::unexpected(std::move(mine.error()));
        const bool recorded_by_parent = std::ranges::any_of(*recorded, [&](const git::GitlinkChange& change) {
          return std::ranges::find(*mine, change.commit) != mine->end();
        });
        if (recorded_by_parent) {
          // Logged before the assignment below so that the entry names the configured strategy,
          // not Merge.
          logging::log(logging::Level::Info, "app", "sync: merging a submodule whose unpushed commit its parent records",
                       {{"path", root.string()}, {"setting", std::string(git::pull_strategy_name(strategy))}});
          strategy = git::PullStrategy::Merge;
        }
      }
    }
  }
  auto synced = run_repository_sync(service, strategy, state, progress);
  if (!synced) return std::unexpected(std::move(synced.error()));
  // Starts as Synced and is replaced only if something stood in the way. The block is tested
  // first, since a refused pull has no conflicts of its own to list.
  GitExpected<StackSyncOutcome> outcome(std::in_place, stack_sync::Synced{});
  if (auto* blocked = std::get_if<BlockedByLocalChanges>(&*synced)) {
    outcome->emplace<BlockedByLocalChanges>(std::move(*blocked));
  } else if (auto conflicts = git::list_conflicted_files(handles, root); conflicts && !conflicts->empty()) {
    auto& conflicted = outcome->emplace<stack_sync::Conflicted>();
    for (const auto& entry : *conflicts) conflicted.paths.push_back(entry.path);
  }
  return outcome;
}

}  // namespace tw2::git_service
