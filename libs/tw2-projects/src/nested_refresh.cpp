/*
 * Keeps nested repositories and their parents in step after one of them reloads. The listener
 * installed on a service publishes the changed slices, decides which follow-up work they call for
 * and hands it over to be run. A run can rebuild the registry and refresh the repositories below,
 * then climbs from the deepest one towards the root, renewing submodule entries. One per-thread
 * scope collects requests raised by the reloads of such a pass, so that they don't start passes of
 * their own; another records them as hints.
 */
#include "tw2/projects/nested_refresh.hpp"

#include <algorithm>
#include <utility>

#include "tw2/git_service/backend.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::projects {

using git_service::SliceKind;

namespace {
// The innermost scope of each kind on this thread. A request decided on another thread does not
// reach it, so a listener must run on the reloading thread to be collected.
thread_local BatchScope* t_batch = nullptr;
thread_local StackedHintScope* t_hints = nullptr;

bool has(std::span<const SliceKind> slices, SliceKind kind) {
  return std::find(slices.begin(), slices.end(), kind) != slices.end();
}

constexpr SliceKind kAllSlices[] = {SliceKind::History, SliceKind::Changes, SliceKind::Branches, SliceKind::Tree,
                                    SliceKind::RepoInfo, SliceKind::PullState, SliceKind::Sparse};

// Strictly below `id` ("" holds every registered repository).
bool strictly_below(const std::string& candidate, const std::string& id) {
  return id.empty() || vcs::path_after_prefix(id, candidate).has_value();
}

std::size_t parts_of(const std::string& id) { return vcs::count_path_parts(id); }
}  // namespace

// Scopes nest like a stack: the outer one is restored on exit and is not told what the inner one
// collected. They must end in reverse order, on the thread that made them.
BatchScope::BatchScope() : outer_(t_batch) { t_batch = this; }
BatchScope::~BatchScope() { t_batch = outer_; }
BatchScope* BatchScope::current() { return t_batch; }
// Just these two flags are gathered; the other two stay with decide_reconciliation and can still
// start work.
void BatchScope::collect(const ReconcileFlags& flags) {
  collected_.refresh_below |= flags.refresh_below;
  collected_.update_parents |= flags.update_parents;
}

StackedHintScope::StackedHintScope() : outer_(t_hints) { t_hints = this; }
StackedHintScope::~StackedHintScope() { t_hints = outer_; }
StackedHintScope* StackedHintScope::current() { return t_hints; }
// Several records add up until take() empties the slots: 0 is below, 1 the registry, 2 the
// parents, 3 the parent's entry.
void StackedHintScope::record(const ReconcileFlags& flags) {
  if (flags.refresh_below) hints_[0] = 1;
  if (flags.rebuild_registry) hints_[1] = 1;
  if (flags.update_parents) hints_[2] |= 1;
  if (flags.refresh_parent_entry) hints_[3] = 1;
}
StackRefreshHints StackedHintScope::take() { return std::exchange(hints_, StackRefreshHints{}); }

std::optional<Reconciliation> decide_reconciliation(const std::string& repo_id, const std::filesystem::path& workdir,
                                                    std::span<const SliceKind> slices) {
  const bool tree = has(slices, SliceKind::Tree), changes = has(slices, SliceKind::Changes);
  std::error_code ec;
  // The disk is asked just for Tree or Changes, and a failed lookup counts as no file instead of
  // throwing.
  const bool gitmodules = (tree || changes) && std::filesystem::is_regular_file(workdir / ".gitmodules", ec);
  ReconcileFlags flags;
  flags.rebuild_registry = (tree || changes) && gitmodules;
  flags.refresh_below = tree && gitmodules;
  // The root, with the empty id, has no parent to update. A nested repository with Changes updates
  // its parents; with Sparse alone it renews just its entry there.
  if (!repo_id.empty()) {
    flags.update_parents = changes || has(slices, SliceKind::RepoInfo) || has(slices, SliceKind::History);
    flags.refresh_parent_entry = !flags.update_parents && has(slices, SliceKind::Sparse);
  }
  // Inside a batch these two flags are collected and cleared, while a registry rebuild or a parent
  // entry refresh still goes through. The hints come second, so they record what is left after
  // that.
  if (auto* scope = BatchScope::current()) {
    scope->collect(flags);
    flags.refresh_below = flags.update_parents = false;
  }
  if (auto* hints = StackedHintScope::current()) {
    hints->record(flags);
    return std::nullopt;
  }
  if (!flags.rebuild_registry && !flags.refresh_below && !flags.update_parents && !flags.refresh_parent_entry)
    return std::nullopt;
  Reconciliation out{repo_id, flags, {}};
  // This repository's changes were just reloaded, so the climb need not read them again when one
  // of its children comes up.
  if (changes) out.done.insert(repo_id);
  return out;
}

namespace {
void reload_logged(git_service::GitRepoService& service, const std::string& repo_id,
                   std::span<const SliceKind> slices) {
  if (auto refreshed = git_service::reload_state_after_head_change(service, slices); !refreshed)
    logging::log(logging::Level::Warn, "tw2_desktop::repos", "could not refresh a repository",
                 {{"repo", repo_id}, {"error", refreshed.error().display()}});
}
}  // namespace

// The scope has to live across the reload to catch the flags that the service's listener raises
// during it.
ReconcileFlags refresh_repo_state(git_service::GitRepoService& service, const std::string& repo_id,
                                  std::span<const SliceKind> slices) {
  BatchScope scope;
  reload_logged(service, repo_id, slices);
  return scope.collected();
}

std::vector<std::string> refresh_repos_below(const NestedRepoRegistry& registry, const std::string& repo_id) {
  std::vector<std::string> out;
  for (const auto& repo : registry.all()) {
    if (!strictly_below(repo->id, repo_id)) continue;
    if (refresh_repo_state(*repo->service, repo->id, kAllSlices).update_parents) out.push_back(repo->id);
  }
  return out;
}

std::vector<std::string> refresh_selected_repos(const NestedRepoRegistry& registry, const std::vector<std::string>& ids,
                                                bool include_below) {
  std::vector<std::string> out;
  for (const auto& repo : registry.all()) {
    const bool chosen = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return repo->id == id || (include_below && strictly_below(repo->id, id));
    });
    if (!chosen) continue;
    // No batch scope: nothing here acts on what the hooks ask for, so they
    // start their own reconciliation (the parents' entries follow).
    const SliceKind slices[] = {SliceKind::Sparse, SliceKind::Changes};
    reload_logged(*repo->service, repo->id, slices);
    out.push_back(repo->id);
  }
  return out;
}

// True means that the parent's changes were reloaded with success. A parent that has left the
// registry gives false, and nothing is touched.
bool refresh_parent_of_nested_repo(const NestedRepoRegistry& registry, git_service::GitRepoService& root,
                                   const std::string& repo_id, bool changes_first,
                                   const std::function<void(const std::string& parent_id)>& tree_changed) {
  const std::string parent_id = registry.deepest_registered_repo(repo_id);
  git_service::GitRepoService* parent = &root;
  // Keeps the parent alive while the raw pointer is in use, even if a rebuild drops it from the
  // registry.
  std::shared_ptr<ProjectRepo> nested;
  if (!parent_id.empty()) {
    nested = registry.get(parent_id);
    if (!nested) return false;
    parent = nested->service.get();
  }
  // For parent libs/a and repository libs/a/ext/b the folder is ext/b.
  const std::string folder =
      parent_id.empty() ? repo_id : vcs::path_after_prefix(parent_id, repo_id).value_or(std::filesystem::path()).generic_string();
  auto entry_of = [&]() -> std::optional<git_service::TreeNode> {
    auto changes = git_service::read_state_slice_clone(*parent);
    if (!changes) return std::nullopt;
    const auto* node = git_service::arena_tree_lookup_path(changes->tree, folder);
    if (!node) return std::nullopt;
    return *node;
  };
  const auto before = entry_of();
  // The parent's changes carry the submodule's entry; reading them again
  // renews it. Only when asked: a parent already refreshed in this pass, or a
  // sparse-only change of the nested repository, needs just its tree node.
  bool refreshed = false;
  if (changes_first) {
    const SliceKind changes_slice[] = {SliceKind::Changes};
    auto reloaded = git_service::reload_state_after_head_change(*parent, changes_slice);
    refreshed = reloaded.has_value();
    if (!reloaded)
      logging::log(logging::Level::Warn, "tw2_desktop::repos", "could not refresh the changes of a submodule's parent",
                   {{"repo", parent_id}, {"error", reloaded.error().display()}});
  }
  const auto after = entry_of();
  // The parent's file tree shows the nested repository as a Submodule node
  // with its own record (HEAD, relation, counts), which the changes reload
  // does not touch.
  const bool tree_node = git_service::refresh_submodule_tree_node(*parent, folder);
  // An entry that is gone, or is no longer a submodule, does not count as changed.
  const bool entry_changed = before != after && after && after->kind == git::TreeNodeKind::Submodule;
  if ((entry_changed || tree_node) && tree_changed) tree_changed(parent_id);
  return refreshed;
}

void update_repo_registry(const NestedRepoRegistry& registry, git_service::GitRepoService& root,
                          const std::vector<std::string>& ids, std::set<std::string>& done,
                          const std::function<void(const std::string& parent_id)>& tree_changed) {
  if (ids.empty()) return;
  // Orders by depth, then by text, so the last element is the deepest. With a, a/b and c, a/b goes
  // first; its parent a is already waiting in the set, which folds both requests into one visit.
  auto deeper_last = [](const std::string& a, const std::string& b) {
    return parts_of(a) != parts_of(b) ? parts_of(a) < parts_of(b) : a < b;
  };
  std::set<std::string, decltype(deeper_last)> work(ids.begin(), ids.end(), deeper_last);
  while (!work.empty()) {
    const std::string id = *std::prev(work.end());
    work.erase(std::prev(work.end()));
    const std::string parent = registry.deepest_registered_repo(id);
    // A parent's changes are read at most once per pass. With a/b and a/c under a, a/c reloads
    // them and a/b then renews just its tree node. The mark is set before the reload, so a failed
    // one is not retried.
    const bool changes_first = !done.contains(parent);
    if (changes_first) done.insert(parent);
    BatchScope scope;
    const bool fresh = refresh_parent_of_nested_repo(registry, root, id, changes_first, tree_changed);
    // A parent has fewer parts than its child, so the climb must end, at the latest when the
    // parent is the root.
    if (!parent.empty() && (scope.collected().update_parents || fresh)) work.insert(parent);
  }
}

bool schedule_tree_job(std::shared_ptr<std::atomic<bool>> pending, bool tree_ready,
                       const std::function<void(std::function<void()>)>& spawn, std::function<void()> job) {
  // exchange sets the flag and reads its old value in one step, so two threads can't both spawn. A
  // ready tree leaves the flag alone.
  if (tree_ready || pending->exchange(true)) return false;
  spawn([pending, job = std::move(job)] {
    // Cleared however the job ends.
    struct Clear {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Clear() { flag->store(false); }
    } clear{pending};
    job();
  });
  return true;
}

void run_reconciliation(const NestedRepoRegistry& registry, git_service::GitRepoService& root,
                        Reconciliation reconciliation, const std::function<void()>& rebuild,
                        const std::function<void(const std::string& parent_id)>& tree_changed) {
  const auto& f = reconciliation.flags;
  // Comes first so that the steps below can see repositories the rebuild has added.
  if (f.rebuild_registry && rebuild) rebuild();
  std::vector<std::string> work;
  if (f.refresh_below) work = refresh_repos_below(registry, reconciliation.repo_id);
  if (f.refresh_parent_entry) refresh_parent_of_nested_repo(registry, root, reconciliation.repo_id, false, tree_changed);
  // Joins the ids from below, so that one climb serves them all and shared parents are not
  // reloaded for each.
  if (f.update_parents) work.push_back(reconciliation.repo_id);
  update_repo_registry(registry, root, work, reconciliation.done, tree_changed);
}

void install_nested_state_hook(const std::shared_ptr<git_service::GitRepoService>& service, NestedStateHook hook) {
  // The service's state holds this listener, so a strong pointer in it would keep the service
  // alive for good.
  std::weak_ptr<git_service::GitRepoService> weak = service;
  service->state().set_listener([weak, hook = std::move(hook)](std::span<const SliceKind> slices) {
    if (hook.publish)
      for (auto slice : slices) hook.publish(slice);
    if (auto r = decide_reconciliation(hook.repo_id, hook.workdir, slices); r && hook.reconcile)
      hook.reconcile(std::move(*r));
    if (!has(slices, SliceKind::Tree) || !hook.tree_job) return;
    auto alive = weak.lock();
    if (!alive) return;
    const bool ready = hook.tree_ready && hook.tree_ready(*alive);
    schedule_tree_job(hook.tree_job_pending, ready, hook.spawn,
                      [weak, job = hook.tree_job] {
                        // The service may be gone by the time the job runs; then nothing is done,
                        // and the pending flag is still cleared.
                        if (auto s = weak.lock()) job(*s);
                      });
  });
}

}  // namespace tw2::projects
