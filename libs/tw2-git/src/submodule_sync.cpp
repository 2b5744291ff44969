#include "tw2/git/submodule_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "tw2/git/fetch.hpp"
#include "tw2/git/status.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

const GitmodulesEntry* by_path(const std::vector<GitmodulesEntry>& entries, std::string_view path) {
  for (const auto& e : entries)
    if (e.path == path) return &e;
  return nullptr;
}

const GitmodulesEntry* by_name(const std::vector<GitmodulesEntry>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

GitExpected<SubmoduleSyncPlan> fetch_for_submodule_sync(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir, std::string_view base,
                                                        const std::optional<std::string>& target,
                                                        const ProgressRelay& context) {
  SubmoduleSyncPlan plan;
  const auto target_decls = read_submodule_declarations(handles, work_dir, target);
  if (target_decls.empty()) return plan;
  const auto base_decls = read_submodule_declarations(handles, work_dir, std::string(base));

  std::set<std::string> path_set;
  for (const auto& e : target_decls) path_set.insert(e.path);
  for (const auto& e : base_decls) path_set.insert(e.path);
  const std::vector<std::string> paths(path_set.begin(), path_set.end());

  auto base_commits = read_recorded_submodule_commits(handles, work_dir, base, paths);
  if (!base_commits) return std::unexpected(std::move(base_commits.error()));
  std::vector<std::pair<std::string, std::string>> target_commits;
  if (target) {
    auto recorded = read_recorded_submodule_commits(handles, work_dir, *target, paths);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    target_commits = std::move(*recorded);
  } else {
    auto index = read_index_submodule_commits(handles, work_dir, paths);
    if (!index) return std::unexpected(std::move(index.error()));
    target_commits = std::move(index->recorded);
    plan.conflicted_submodules = std::move(index->unmerged);
  }
  const auto changes = diff_submodule_pointers(*base_commits, target_commits);

  std::optional<std::map<std::string, SubmoduleState>> dirty;
  if (!changes.empty()) {
    GitCommand status = new_git_command(handles, work_dir);
    status.add_args({"status", "--porcelain=v2", "-z", "--untracked-files=no", "--ignore-submodules=none", "--"});
    for (const auto& c : changes) status.arg(c.path);
    status.lock_mode = GitLockMode::SerializedNoOptionalLocks;
    status = git_command_literal_pathspecs(std::move(status));
    auto out = run_git_command(std::move(status), vcs::CancellationToken());
    if (out) {
      dirty.emplace();
      for (const auto& e : parse_porcelain_v2_status(out->stdout_text).entries)
        if (e.submodule_state) (*dirty)[e.path] = *e.submodule_state;
    } else {
      logging::log(logging::Level::Warn, "app",
                   "submodule sync: dirty state unreadable, treating moved submodules as changed",
                   {{"error", out.error().display()}});
    }
  }

  for (const auto& e : base_decls) {
    const auto* t = by_name(target_decls, e.name);
    if (t != nullptr && t->url != e.url) plan.gitmodules_changed = true;
  }

  for (const auto& change : changes) {
    const GitmodulesEntry* decl = by_path(target_decls, change.path);
    const std::filesystem::path dir = work_dir / change.path;
    if (!change.old_commit) {
      // New submodules not yet on disk, for the caller to initialise.
      struct stat st {};
      if (decl != nullptr && ::lstat((dir / ".git").c_str(), &st) != 0 && submodule_is_active(handles, work_dir, *decl))
        plan.added.push_back(*decl);
      continue;
    }
    if (decl == nullptr || !submodule_is_active(handles, work_dir, *decl)) continue;
    auto current = read_submodule_head(handles, dir);
    if (!current) continue;
    const GitmodulesEntry* old_decl = by_name(base_decls, decl->name);
    const bool url_changed = old_decl != nullptr && old_decl->url != decl->url;
    const std::string& new_commit = change.new_commit;

    if (*current != new_commit && !url_changed && !commit_exists_locally(handles, dir, new_commit)) {
      auto fetched = git_fetch_with_progress(handles, dir, FetchOptions{std::nullopt, false, false, true}, context);
      if (fetched) {
        auto single = fetch_missing_commit(handles, dir, new_commit, true, context);
        if (!single) return std::unexpected(std::move(single.error()));
      } else if (fetched.error().is<vcs::vcs_errors::Cancelled>()) {
        return std::unexpected(std::move(fetched.error()));
      } else {
        plan.fetch_failed.push_back(change.path);
      }
    }

    bool ancestor = false;
    if (*current != new_commit) {
      auto is_ancestor = is_ancestor_commit(handles, dir, *current, new_commit);
      ancestor = is_ancestor && *is_ancestor;
    }
    bool local_changes = true;
    if (dirty) {
      auto it = dirty->find(change.path);
      local_changes = it != dirty->end() && it->second.has_tracked_changes;
    }
    plan.entries.push_back(SubmodulePlanEntry{change.path, *current, *change.old_commit, new_commit, url_changed,
                                              classify_submodule_move(*current, *change.old_commit, new_commit,
                                                                      local_changes, ancestor)});
  }
  return plan;
}

}  // namespace tw2::git
