/*
 * Works out what has to happen to submodule checkouts after the superproject moves from one
 * revision to another, or to its present index and working tree. Planning compares the
 * declarations and recorded commits of both sides, fetches commits that are missing, and
 * classifies each moved submodule without checking anything out. The follow-up check takes the
 * finished plan and confirms that the commits to be checked out are present, using the fetch
 * failures noted in the plan to pick the error.
 */
#include "tw2/git/submodule_sync.hpp"

#include <algorithm>
#include <set>

#include "tw2/git/error_class.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

// The result points into the given vector and is valid only while that vector is left unchanged.
// Null means no match.
const GitmodulesEntry* by_path(const std::vector<GitmodulesEntry>& entries, std::string_view path) {
  for (const auto& e : entries)
    if (paths_equal(e.path, path)) return &e;
  return nullptr;
}

// The name ties old and new declarations together, since a submodule's path can change while its
// name stays.
const GitmodulesEntry* by_name(const std::vector<GitmodulesEntry>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

// With new_revision, both sides come from commits. Without it, the new side is the working tree's
// .gitmodules plus the index, the only case that can report conflicted submodules. Planning is not
// read-only: it may fetch inside submodules.
GitExpected<SubmoduleSyncPlan> plan_submodule_sync(const GitRunnerHandles& handles,
                                                   const std::filesystem::path& repo_dir,
                                                   std::string_view old_revision,
                                                   const std::optional<std::string>& new_revision,
                                                   const ProgressRelay& context) {
  SubmoduleSyncPlan plan;
  std::vector<GitmodulesEntry> new_decls;
  if (new_revision) {
    new_decls = read_gitmodules(handles, repo_dir, new_revision);
  } else {
    // Unlike a committed .gitmodules, the working tree's is what the sync
    // must follow: reading it as empty would pass for "nothing to do".
    auto worktree = read_worktree_gitmodules(handles, repo_dir);
    if (!worktree) return std::unexpected(std::move(worktree.error()));
    new_decls = std::move(*worktree);
  }
  new_decls = gitmodules_entries_inside_repository(std::move(new_decls), repo_dir);
  if (new_decls.empty()) return plan;
  const auto old_decls =
      gitmodules_entries_inside_repository(read_gitmodules(handles, repo_dir, std::string(old_revision)), repo_dir);

  const auto all_paths = collect_gitmodules_paths(new_decls, &old_decls);
  // The set drops paths declared on both sides and sorts the rest, so both pointer queries below
  // receive the same list without duplicates.
  const std::set<std::string> path_set(all_paths.begin(), all_paths.end());
  const std::vector<std::string> paths(path_set.begin(), path_set.end());

  auto old_pointers = list_recorded_gitlinks(handles, repo_dir, old_revision, paths);
  if (!old_pointers) return std::unexpected(std::move(old_pointers.error()));
  std::vector<RecordedPointer> new_pointers;
  if (new_revision) {
    auto recorded = list_recorded_gitlinks(handles, repo_dir, *new_revision, paths);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    new_pointers = std::move(*recorded);
  } else {
    auto index = read_index_gitlinks(handles, repo_dir, paths);
    if (!index) return std::unexpected(std::move(index.error()));
    new_pointers = std::move(index->recorded);
    plan.conflicted_submodules = std::move(index->conflicted);
  }
  const auto changes = diff_submodule_pointers(*old_pointers, new_pointers);

  // Dirty means changed tracked content inside; a moved commit alone is not.
  const auto moved = moved_submodule_paths(changes);
  auto status = status_of_submodule_paths(handles, repo_dir, moved);
  if (!status)
    logging::log(logging::Level::Warn, "app",
                 "submodule sync: dirty state unreadable, treating moved submodules as changed",
                 {{"error", status.error().display()}});

  for (const auto& e : old_decls) {
    const auto* n = by_name(new_decls, e.name);
    // Only a changed url under the same name counts. A submodule declared on one side alone does
    // not set the flag.
    if (n != nullptr && n->url != e.url) {
      plan.gitmodules_changed = true;
      break;
    }
  }

  using Kind = SubmodulePointerChange::Kind;
  for (const auto& change : changes) {
    if (change.kind == Kind::Removed) continue;
    const GitmodulesEntry* decl = by_path(new_decls, change.path);
    const std::filesystem::path dir = repo_dir / change.path;
    if (change.kind == Kind::Added) {
      // An added submodule is planned only if it is declared, active and has no git entry in its
      // folder yet.
      if (decl != nullptr && !has_git_entry(dir) && is_submodule_active(handles, repo_dir, decl->name))
        plan.added.push_back(*decl);
      continue;
    }
    if (decl == nullptr || !is_submodule_active(handles, repo_dir, decl->name)) continue;
    auto current = read_head_commit(handles, dir);
    // Without a readable HEAD there is no checkout to move, so the submodule is left out of the
    // plan.
    if (!current) continue;
    const GitmodulesEntry* old_decl = by_name(old_decls, decl->name);
    const bool url_changed = old_decl != nullptr && old_decl->url != decl->url;
    const std::string& target = change.new_commit;

    // The fetch must precede the ancestry test below, which needs the target commit to be present
    // locally. A submodule whose url changed is not fetched here, and the later check skips it
    // too.
    if (*current != target && !url_changed && !commit_exists(handles, dir, target)) {
      auto fetched = git_fetch_with_progress(handles, dir, FetchOptions{std::nullopt, false, false, true}, context);
      if (fetched) {
        // An ordinary fetch brings in what the remote's refs reach; the recorded commit may lie
        // outside that, so it is then requested by itself.
        auto single = fetch_missing_commit(handles, dir, target, true, context);
        if (!single) return std::unexpected(std::move(single.error()));
      } else if (fetched.error().is<vcs::vcs_errors::Cancelled>()) {
        // Cancelling ends the whole plan, while another fetch failure is noted and planning goes
        // on, because the submodule may not need the commit at all.
        return std::unexpected(std::move(fetched.error()));
      } else {
        plan.fetch_failed.push_back(change.path);
      }
    }

    bool reaches_target = *current == target;
    if (!reaches_target) {
      // An ancestry query that fails counts as "not reached", which leads to LocalCommits rather
      // than a move unless an earlier rule decides.
      auto ancestor = is_ancestor(handles, dir, *current, target);
      reaches_target = ancestor && *ancestor;
    }
    // Starts as dirty so that an unreadable status blocks the move. With a readable status, a path
    // missing from it is unchanged.
    bool dirty = true;
    if (status) {
      auto it = status->find(change.path);
      dirty = it != status->end() && it->second.submodule_state && it->second.submodule_state->has_tracked_changes;
    }
    plan.entries.push_back(SubmodulePlanEntry{
        change.path, *current, *change.old_commit, target, url_changed,
        decide_submodule_move_kind(*current, *change.old_commit, target, dirty, reaches_target)});
  }
  return plan;
}

// Stops at the first missing commit. Entries that will not be moved need no commit, so only Move
// entries are looked up.
GitExpected<void> check_recorded_commits_present(const GitRunnerHandles& handles,
                                                 const std::filesystem::path& repo_dir,
                                                 const SubmoduleSyncPlan& plan) {
  for (const auto& entry : plan.entries) {
    if (entry.kind != SubmoduleMoveKind::Move || entry.gitmodules_changed) continue;
    if (commit_exists(handles, repo_dir / entry.path, entry.target)) continue;
    // Whether the fetch failed does not decide if there is an error, only which one is reported
    // for the missing commit.
    const bool fetch_failed = std::any_of(plan.fetch_failed.begin(), plan.fetch_failed.end(),
                                          [&](const std::string& p) { return paths_equal(p, entry.path); });
    return std::unexpected(submodule_commit_missing_error(entry.path, entry.target, fetch_failed));
  }
  return {};
}

}  // namespace tw2::git
