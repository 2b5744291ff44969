/*
 * Reads a repository's state from git and stores it in the service's slices. A ticketed load takes
 * its ticket before it asks git and stores under it, so overlapping loads are ordered by when they
 * began reading; helpers handed a ready status without tickets store directly. refresh_git_state
 * runs the requested steps beside each other, and reload_state_after_head_change wraps it with
 * cache resets, follow-up reads and the notification. Storing a slice and telling the listener are
 * separate acts, so a caller has to know whether the function it uses does both.
 */
#include "tw2/git_service/state_refresh.hpp"

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "tw2/git/revisions.hpp"

#include "tw2/git/branches.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/sparse_patterns.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/changes_refresh.hpp"
#include "tw2/git_service/file_tree_load.hpp"
#include "tw2/git_service/history_slices.hpp"
#include "tw2/git_service/sparse_marking.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;

// A missing remote, a failed query and a blank answer all read as no origin, so callers get no
// error from here.
std::optional<std::string> origin_url(const GitRepoService& service) {
  auto out = git::run_git_query_stdout(service.provider(), service.root(), {"remote", "get-url", "origin"});
  if (!out) return std::nullopt;
  const std::string_view url = git::trim(*out);
  if (url.empty()) return std::nullopt;
  // The record is sent to the front end and written to the snapshot.
  return redact_remote_url(url);
}

// A detached HEAD has no current branch here, even if the status names one. A conflict on either
// the index or the worktree side of one entry is enough, so the scan stops at the first.
RepoInfo repo_info_from_status(std::optional<std::string> remote_url, const git::WorkingCopyStatus& status) {
  RepoInfo info;
  info.remote_url = std::move(remote_url);
  info.has_remote = info.remote_url.has_value();
  info.current_branch = status.is_detached ? std::nullopt : status.branch;
  info.is_detached = status.is_detached;
  info.is_unborn = status.is_unborn;
  info.is_merging = status.is_merging;
  info.is_rebasing = status.is_rebasing;
  for (const auto& entry : status.entries) {
    if (entry.index_status.is(git::WorkingCopyFileStatus::Kind::Conflicted) ||
        entry.worktree_status.is(git::WorkingCopyFileStatus::Kind::Conflicted)) {
      info.has_conflicts = true;
      break;
    }
  }
  return info;
}

bool requested(std::span<const SliceKind> kinds, SliceKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

template <class T>
const vcs::VcsError* error_of_step(const GitExpected<T>& result) {
  return result ? nullptr : &result.error();
}

// Exit 1 of `config --get` is the key's absence, not a failed read.
bool is_unset_key(const vcs::VcsError& error) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  return failed && failed->exit_code == 1;
}

// The sparse settings as git reports them. Lenient (the refresh): failed
// queries read as off and no list. Strict: a failed query is the error.
GitExpected<SparseSettings> read_sparse_slice(const GitRepoService& service, bool strict) {
  const auto& handles = service.provider();
  SparseSettings settings;
  auto enabled = git::run_git_query_stdout(handles, service.root(), {"config", "--bool", "--get", "core.sparseCheckout"});
  // Even with strict, an unset key reads as off; only other failures are returned.
  if (!enabled && strict && !is_unset_key(enabled.error())) return std::unexpected(std::move(enabled.error()));
  if (!enabled || git::trim(*enabled) != "true") return settings;
  auto cone = git::run_git_query_stdout(handles, service.root(), {"config", "--get", "core.sparseCheckoutCone"});
  if (!cone && strict && !is_unset_key(cone.error())) return std::unexpected(std::move(cone.error()));
  const bool is_cone = cone && git::ascii_lower(git::trim(*cone)) == "true";
  // Read as bytes there: a cone folder need not be named in UTF-8.
  auto listed = git::list_sparse_patterns(handles, service.root(), vcs::CancellationToken());
  if (!listed && strict) return std::unexpected(std::move(listed.error()));
  if (!listed) return settings;
  for (std::string_view line : *listed)
    settings.patterns.push_back(is_cone ? git::cone_folder_from_listing(line) : std::string(line));
  // Enabled with an empty list still reads as off: mode is set last, so a mode other than None
  // comes with at least one pattern.
  if (settings.patterns.empty()) return settings;
  settings.mode = is_cone ? git::SparseMode::Cone : git::SparseMode::Patterns;
  return settings;
}

// `ticket` was taken before the settings were read: reads that overlap may
// end in any order, and the tree is marked only by the one that stored.
bool store_sparse_slice(GitRepoState& state, std::uint64_t ticket, SparseSettings settings) {
  // Copied first, because the settings are moved into the slice and the tree still needs them
  // afterwards.
  const SparseSettings marks = settings;
  if (state.sparse.update_from_load(ticket, std::move(settings)) != StateSlice<SparseSettings>::LoadStore::Stored)
    return false;
  // The sparse lock is released before the tree's is taken.
  state.tree.modify_if_loaded([&](ArenaTree& tree) { arena_tree_mark_sparse(tree, marks.mode, marks.patterns); });
  return true;
}

// The current branch moved while the stored list still marks another one:
// the list is read again. True when it changed.
bool follow_moved_current_branch(GitRepoService& service) {
  GitRepoState& state = service.state();
  const auto info = repo_info(state);
  // The name is copied out so that the list is read again only after with_value has returned:
  // refresh_branches writes the same slice.
  std::optional<std::string> listed_current;
  state.branches.with_value([&](const std::vector<git::BranchInfo>& list) {
    for (const git::BranchInfo& b : list)
      if (b.is_current) {
        listed_current = b.name;
        break;
      }
  });
  // There is nothing to follow when HEAD is detached, when no listed branch is current, or when
  // both names agree. A stored "dev" against a listed "main" leads to a new read; if that read
  // fails, it counts as no change.
  if (!info || !info->current_branch || !listed_current || *listed_current == *info->current_branch) return false;
  auto refreshed = refresh_branches(service);
  return refreshed && *refreshed;
}

GitExpected<bool> history_step(GitRepoService& service, const vcs::CancellationToken& cancel) {
  // The cached first page always goes: the history view reloads it on the event.
  service.state().history.clear();
  return refresh_timeline(service, cancel);
}

using OriginFuture = std::future<std::optional<std::string>>;

// The slices' load tickets, taken before the status was read. Without one a
// store is not ordered against overlapping refreshes.
struct StatusTickets {
  std::optional<std::uint64_t> changes, repo_info, pull_state;
};

git::PullStateInfo read_pull_state(GitRepoService& service, const git::WorkingCopyStatus& status);

ChangesStateResults refresh_changes_state_with(GitRepoService& service, const git::WorkingCopyStatus& status,
                                               std::span<const SliceKind> kinds, OriginFuture* origin,
                                               StatusTickets tickets);

GitExpected<WorkingCopyFlags> working_copy_step(GitRepoService& service, std::span<const SliceKind> kinds,
                                                const vcs::CancellationToken& cancel) {
  // The origin's URL does not depend on the status: it is read beside it.
  OriginFuture origin;
  if (requested(kinds, SliceKind::RepoInfo))
    origin = std::async(std::launch::async, [&service] { return origin_url(service); });
  // Taken before the status is read: the tickets order the reads, not the stores.
  const StatusTickets tickets{service.state().changes.begin_load(), service.state().repo_info.begin_load(),
                              service.state().pull_state.begin_load()};
  auto status = git::get_status_single_flight(service.provider(), service.root(), cancel);
  // A failed status still waits for the origin read, because a future from std::async joins in its
  // destructor. The job therefore does not outlive this call.
  if (!status) return std::unexpected(std::move(status.error()));
  ChangesStateResults results =
      refresh_changes_state_with(service, *status, kinds, origin.valid() ? &origin : nullptr, tickets);
  // Only the pull state can carry an error out of these results; the other two are plain flags,
  // and a failed repository info read has already become false.
  if (!results.pull_state) return std::unexpected(std::move(results.pull_state.error()));
  return WorkingCopyFlags{results.changes, results.repo_info, *results.pull_state};
}

GitExpected<SparseTreeFlags> sparse_tree_step(GitRepoService& service, std::span<const SliceKind> kinds,
                                              const vcs::CancellationToken& cancel) {
  SparseTreeFlags flags;
  // Sparse goes before Tree, one after the other: the new settings are stored, and a tree already
  // loaded is marked with them, before the tree load begins. An error in the first skips the
  // second.
  if (requested(kinds, SliceKind::Sparse)) {
    auto sparse = refresh_sparse(service);
    if (!sparse) return std::unexpected(std::move(sparse.error()));
    flags.sparse = *sparse;
  }
  if (requested(kinds, SliceKind::Tree)) {
    auto tree = load_changes_tree(service, cancel);
    if (!tree) return std::unexpected(std::move(tree.error()));
    flags.tree = *tree;
  }
  return flags;
}

}  // namespace

// Takes only the summary fields, not the entries. Unlike repo_info_from_status it keeps the branch
// as the status gives it, detached or not.
ChangesState changes_state_from_status(const git::WorkingCopyStatus& status) {
  ChangesState changes;
  changes.branch = status.branch;
  changes.is_detached = status.is_detached;
  changes.is_merging = status.is_merging;
  changes.is_rebasing = status.is_rebasing;
  changes.head_commit = status.head_oid;
  changes.in_progress = status.in_progress;
  return changes;
}

// Each step's error stays in its own field, so one failure does not stop the others and the caller
// has to check them all.
StateRefreshResults refresh_git_state(GitRepoService& service, std::span<const SliceKind> kinds,
                                      const vcs::CancellationToken& cancel) {
  StateRefreshResults results;
  // The steps overlap their git runs; the working-copy step runs here, the
  // others beside it.
  std::future<GitExpected<bool>> history, branches;
  std::future<GitExpected<SparseTreeFlags>> sparse_tree;
  // The jobs capture parameters by reference, so each started future must be joined before this
  // function returns.
  if (requested(kinds, SliceKind::History))
    history = std::async(std::launch::async, [&] { return history_step(service, cancel); });
  if (requested(kinds, SliceKind::Branches))
    branches = std::async(std::launch::async, [&] { return refresh_branches(service, cancel); });
  if (requested(kinds, SliceKind::Sparse) || requested(kinds, SliceKind::Tree))
    sparse_tree = std::async(std::launch::async, [&] { return sparse_tree_step(service, kinds, cancel); });
  if (requested(kinds, SliceKind::Changes) || requested(kinds, SliceKind::RepoInfo) ||
      requested(kinds, SliceKind::PullState))
    results.working_copy = working_copy_step(service, kinds, cancel);
  // Only a started step has a valid future; calling get() on the others would be undefined.
  if (history.valid()) results.history = history.get();
  if (branches.valid()) results.branches = branches.get();
  if (sparse_tree.valid()) results.sparse_tree = sparse_tree.get();
  return results;
}

// True only when this listing was stored. Losing to a later load gives false, which is not an
// error.
GitExpected<bool> refresh_branches(GitRepoService& service, const vcs::CancellationToken& cancel) {
  // Refreshes overlap: a listing that started earlier must not replace a later one.
  const std::uint64_t ticket = service.state().branches.begin_load();
  auto listed = git::list_git_branches(service.provider(), service.root(), cancel);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return service.state().branches.update_from_load(ticket, std::move(*listed)) ==
         StateSlice<std::vector<git::BranchInfo>>::LoadStore::Stored;
}

GitExpected<bool> load_changes_tree(GitRepoService& service, const vcs::CancellationToken& cancel) {
  return load_repository_file_tree(service, cancel);
}

// The dereference needs no check: with strict off, read_sparse_slice has no path that returns an
// error. A failed query reads as off instead, and that result can replace settings stored earlier.
GitExpected<bool> refresh_sparse(GitRepoService& service) {
  const std::uint64_t ticket = service.state().sparse.begin_load();
  return store_sparse_slice(service.state(), ticket, *read_sparse_slice(service, false));
}

// The strict counterpart of refresh_sparse: a failed query returns its error and leaves the stored
// settings and the tree's marks untouched.
GitExpected<bool> load_sparse_settings(GitRepoService& service) {
  const std::uint64_t ticket = service.state().sparse.begin_load();
  auto settings = read_sparse_slice(service, true);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return store_sparse_slice(service.state(), ticket, std::move(*settings));
}

// Refreshes the requested slices, works out which changed, reads again what those changes made
// stale, and then notifies once. On an error it returns early, before the loading flag is cleared
// or the listener called, while slices that other steps stored keep their new values.
GitExpected<void> reload_state_after_head_change(GitRepoService& service, std::span<const SliceKind> kinds,
                                                 const vcs::CancellationToken& cancel) {
  GitRepoState& state = service.state();
  // Read up front, as the flag is cleared at the end and the decision to announce the tree depends
  // on its starting value.
  const bool was_loading = state.loading.load(std::memory_order_acquire);
  const bool wants_tree = requested(kinds, SliceKind::Tree);
  std::optional<std::string> head_before;
  // The old HEAD has to be taken now, since the refresh may replace it. It is not needed when Tree
  // is requested, because the tree is then loaded anyway.
  if (requested(kinds, SliceKind::Changes) && !wants_tree) head_before = head_commit(state);
  const bool check_head = requested(kinds, SliceKind::Changes) && !wants_tree && head_before.has_value();
  if (requested(kinds, SliceKind::Branches) || requested(kinds, SliceKind::RepoInfo)) {
    // Dropped before the refresh starts, so that no step can pick up a value cached for the old
    // branches.
    state.clear_parent_branch_cache();
    state.reset_default_branch_detection();
  }

  StateRefreshResults results = refresh_git_state(service, kinds, cancel);
  // The steps are checked in a fixed order, so of several failures the first in this order is
  // logged and returned.
  const vcs::VcsError* failed = error_of_step(results.history);
  if (!failed) failed = error_of_step(results.working_copy);
  if (!failed) failed = error_of_step(results.branches);
  if (!failed) failed = error_of_step(results.sparse_tree);
  if (failed) {
    logging::log(logging::Level::Warn, "app", "reload_state_after_head_change: refresh failed",
                 {{"repo", service.root().string()}, {"error", failed->display()}});
    return std::unexpected(*failed);
  }

  std::vector<SliceKind> changed;
  // Each result dereferenced here holds a value, because errors have returned above. The changed
  // kinds keep the order in which they were requested.
  for (SliceKind kind : kinds) {
    bool flag = false;
    switch (kind) {
      case SliceKind::History: flag = *results.history; break;
      case SliceKind::Changes: flag = results.working_copy->changes; break;
      case SliceKind::RepoInfo: flag = results.working_copy->repo_info; break;
      case SliceKind::PullState: flag = results.working_copy->pull_state; break;
      case SliceKind::Branches: flag = *results.branches; break;
      case SliceKind::Sparse: flag = results.sparse_tree->sparse; break;
      case SliceKind::Tree: flag = results.sparse_tree->tree; break;
    }
    if (flag) changed.push_back(kind);
  }
  const auto holds = [&](SliceKind kind) { return std::find(changed.begin(), changed.end(), kind) != changed.end(); };
  const auto append_once = [&](SliceKind kind) {
    if (!holds(kind)) changed.push_back(kind);
  };

  // Comes after the refresh because it compares the newly stored branch name with the stored list.
  // When Branches was requested, the list has been read already.
  if (requested(kinds, SliceKind::RepoInfo) && !requested(kinds, SliceKind::Branches) &&
      follow_moved_current_branch(service))
    append_once(SliceKind::Branches);
  // HEAD moved under a loaded tree that was not asked for.
  if (check_head) {
    const auto head_after = head_commit(state);
    // Skipped while no tree is loaded, so a moved HEAD does not cause a first load. A failure is
    // only logged: the refresh itself succeeded, and its changes are still announced.
    if (head_after && *head_after != *head_before && is_tree_loaded(state)) {
      auto tree = load_changes_tree(service, cancel);
      if (!tree)
        logging::log(logging::Level::Warn, "tw2_git_service::state", "could not reload the tree after HEAD moved",
                     {{"error", tree.error().display()}});
      else if (*tree)
        append_once(SliceKind::Tree);
    }
  }
  // A re-marked tree is announced with its sparse settings.
  if (holds(SliceKind::Sparse)) append_once(SliceKind::Tree);
  // A Tree reload that started with the loading flag set announces the tree even if its step
  // reported no change, so the listener still hears that the load has ended.
  if (was_loading && wants_tree) append_once(SliceKind::Tree);

  // The flag falls before the listener runs, so code called from it no longer sees this load as
  // running. The listener is called even when changed is empty.
  state.loading.store(false, std::memory_order_release);
  state.notify_listener(changed);
  state.mark_reloaded(std::chrono::steady_clock::now());
  return {};
}

GitExpected<void> reload_state_after_head_change(GitRepoService& service, std::initializer_list<SliceKind> kinds,
                                                 const vcs::CancellationToken& cancel) {
  return reload_state_after_head_change(service, std::span<const SliceKind>(kinds.begin(), kinds.size()), cancel);
}

// Reads the origin itself and stores without a ticket, so it is not ordered against overlapping
// loads.
GitExpected<bool> refresh_repo_info(GitRepoService& service, const git::WorkingCopyStatus& status) {
  return update_slice_if_changed(service.state().repo_info, repo_info_from_status(origin_url(service), status));
}

GitExpected<bool> refresh_pull_state(GitRepoService& service, const git::WorkingCopyStatus& status) {
  return update_slice_if_changed(service.state().pull_state, read_pull_state(service, status));
}

// Expects a ticket taken before the status was read; a ticket taken here would rank an old status
// as new.
GitExpected<bool> refresh_pull_state(GitRepoService& service, const git::WorkingCopyStatus& status,
                                     std::uint64_t ticket) {
  return service.state().pull_state.update_from_load(ticket, read_pull_state(service, status)) ==
         StateSlice<git::PullStateInfo>::LoadStore::Stored;
}

namespace {

// What refresh_pull_state stores, read without storing it.
git::PullStateInfo read_pull_state(GitRepoService& service, const git::WorkingCopyStatus& status) {
  const auto& handles = service.provider();
  std::optional<std::string> substitute;
  // The status's branch records tell whether the upstream resolves; git is
  // asked only when they cannot.
  const std::optional<bool> known = git::upstream_resolves_per_status(status);
  // Unknown counts as resolved until git is asked, and git is asked only if there are candidates
  // to fall back on.
  bool upstream_resolves = known.value_or(true);
  const std::vector<std::string> candidates = upstream_candidates_on_branch(service.state(), handles);
  if (!candidates.empty()) {
    if (!known) upstream_resolves = git::git_rev_parse_verify(handles, service.root(), "@{upstream}");
    // Say the status reports the upstream as unresolved and the candidates are "a" and "b", of
    // which only "b" resolves: "b" becomes the substitute and the last argument below is true. If
    // neither resolves, there is no substitute and it is false.
    if (!upstream_resolves)
      if (auto found = git::first_resolvable_ref(handles, service.root(), candidates)) substitute = found->first;
  }
  return git::pull_state(handles, service.root(), substitute, &status, substitute.has_value() || upstream_resolves);
}

// `origin`, when given, is the origin's URL being read already.
ChangesStateResults refresh_changes_state_with(GitRepoService& service, const git::WorkingCopyStatus& status,
                                               std::span<const SliceKind> kinds, OriginFuture* origin,
                                               StatusTickets tickets) {
  ChangesStateResults results;
  // Repository info and pull state run as jobs while Changes runs on the calling thread. The jobs
  // capture the parameters by reference, so both are joined before the return.
  std::future<GitExpected<bool>> repo_info_job, pull_job;
  if (requested(kinds, SliceKind::RepoInfo))
    repo_info_job = std::async(std::launch::async, [&]() -> GitExpected<bool> {
      if (!origin) return refresh_repo_info(service, status);
      // get() empties the future, so a caller's origin read can serve one refresh only.
      RepoInfo info = repo_info_from_status(origin->get(), status);
      if (!tickets.repo_info) return update_slice_if_changed(service.state().repo_info, std::move(info));
      return service.state().repo_info.update_from_load(*tickets.repo_info, std::move(info)) ==
             StateSlice<RepoInfo>::LoadStore::Stored;
    });
  if (requested(kinds, SliceKind::PullState))
    pull_job = std::async(std::launch::async, [&]() -> GitExpected<bool> {
      if (!tickets.pull_state) return refresh_pull_state(service, status);
      return refresh_pull_state(service, status, *tickets.pull_state);
    });
  if (requested(kinds, SliceKind::Changes))
    results.changes = tickets.changes ? refresh_changes(service, status, *tickets.changes).changed
                                      : refresh_changes(service, status).changed;
  if (repo_info_job.valid()) {
    // An error here reads as unchanged, while the pull state below keeps its error for the caller.
    auto r = repo_info_job.get();
    results.repo_info = r && *r;
  }
  if (pull_job.valid()) results.pull_state = pull_job.get();
  return results;
}

}  // namespace

// For callers with a status already in hand. No tickets are passed, so the stores are not ordered
// against overlapping refreshes, and the origin is read inside the job.
ChangesStateResults refresh_changes_state(GitRepoService& service, const git::WorkingCopyStatus& status,
                                          std::span<const SliceKind> kinds) {
  return refresh_changes_state_with(service, status, kinds, nullptr, {});
}

GitExpected<std::uint64_t> rescan_changes_with_repo_info(GitRepoService& service, const vcs::CancellationToken& cancel) {
  GitRepoState& state = service.state();
  const auto& counter = service.provider().mutation_counter;
  // Taken before any read, so a mutation during the scan shows as a difference: if the counter
  // starts at 7 and goes to 8 midway, the return value is still 7. Without a counter the result is
  // 0.
  const std::uint64_t generation = counter ? counter->load(std::memory_order_acquire) : 0;
  state.clear_parent_branch_cache();
  state.reset_default_branch_detection();
  OriginFuture origin = std::async(std::launch::async, [&service] { return origin_url(service); });
  const StatusTickets tickets{state.changes.begin_load(), state.repo_info.begin_load(), std::nullopt};
  auto status = git::get_status_single_flight(service.provider(), service.root(), cancel);
  if (!status) return std::unexpected(std::move(status.error()));
  constexpr SliceKind kinds[] = {SliceKind::Changes, SliceKind::RepoInfo};
  const ChangesStateResults results = refresh_changes_state_with(service, *status, kinds, &origin, tickets);
  std::vector<SliceKind> changed;
  if (results.repo_info) changed.push_back(SliceKind::RepoInfo);
  // Compares the list with the repository info stored just above, so it has to come after that
  // refresh.
  if (follow_moved_current_branch(service)) changed.push_back(SliceKind::Branches);
  state.notify_listener(changed);
  state.mark_reloaded(std::chrono::steady_clock::now());
  return generation;
}

// Loads the changes slice alone and does not call the listener itself. The ticket is taken before
// the status so that overlapping loads are ordered by their reads.
GitExpected<bool> load_changes_slice(GitRepoService& service, const vcs::CancellationToken& cancel) {
  const std::uint64_t ticket = service.state().changes.begin_load();
  auto status = git::get_status_single_flight(service.provider(), service.root(), cancel);
  if (!status) return std::unexpected(std::move(status.error()));
  return refresh_changes(service, std::move(*status), ticket).changed;
}

// The listener is called only when the stored record changed, so repeated calls with an equal
// status stay quiet.
GitExpected<void> update_repo_info_from_status(GitRepoService& service, const git::WorkingCopyStatus& status) {
  auto changed = refresh_repo_info(service, status);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) {
    const SliceKind kinds[] = {SliceKind::RepoInfo};
    service.state().notify_listener(kinds);
  }
  return {};
}

// Costs a status run only while the slice is unloaded. Callers that arrive together may each start
// a load, and the tickets then order their stores. The fresh token means the load cannot be
// cancelled by the caller.
git::GitExpected<void> ensure_changes_state_loaded(GitRepoService& service) {
  if (service.state().changes.is_loaded()) return {};
  auto loaded = load_changes_slice(service, vcs::CancellationToken());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return {};
}

std::optional<RepoInfo> read_repository_info_record(const GitRepoService& service) {
  return service.state().repo_info.read();
}

std::optional<ChangesState> read_state_slice_clone(const GitRepoService& service) {
  return service.state().changes.read();
}

// Stores a value made elsewhere without a ticket or a notification, so announcing a true result is
// left to the caller.
bool store_changes_slice(GitRepoService& service, ChangesState changes) {
  return service.state().changes.update_if_changed(std::move(changes));
}

bool replace_branches_if_changed(GitRepoService& service, std::vector<git::BranchInfo> branches) {
  return service.state().branches.update_if_changed(std::move(branches));
}

std::string read_viewed_ref(const GitRepoService& service) { return service.state().followed_branch_or_head(); }

}  // namespace tw2::git_service
