/*
 * Brings a repository's submodules to the commits it records, level by level. sync_submodules
 * plans the pass, prefetches LFS objects, refreshes configured URLs, moves existing submodules,
 * brings in added ones and, on request, forgets removed ones. A move that took effect runs
 * sync_submodules again inside that submodule, with the commit it had before as the old revision,
 * so the two functions recurse down the tree. Cancellation comes back as an error and ends the
 * pass, while a failed prefetch is only logged and a failed move lands in the report.
 */
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/head_and_paths.hpp"

#include <algorithm>

#include "tw2/git/lfs.hpp"
#include "tw2/git/pull_submodules.hpp"
#include "tw2/git/submodule_checkout.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_update.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

bool is_cancel(const vcs::VcsError& e) { return e.is<vcs::vcs_errors::Cancelled>(); }


// Fetches the LFS objects of entry.target while the submodule still sits on its old commit. The
// sparse state picks the extent: nothing for free-form patterns, the whole target without sparse
// checkout, and otherwise just the files the cone covers.
GitExpected<void> lfs_step(const GitRunnerHandles& handles, const fs::path& dir, const SubmodulePlanEntry& entry,
                           const ProgressRelay& relay) {
  const SparseState state = read_sparse_state(handles, dir);
  if (state.kind == SparseKind::Patterns) return {};
  if (state.kind == SparseKind::None) {
    auto remote = resolve_lfs_remote(handles, dir, relay);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // No remote to fetch from counts as success with nothing done.
    if (!*remote) return {};
    const std::vector<std::string> args{"lfs", "fetch", **remote, entry.target};
    return run_git_lfs_command(std::nullopt, dir, args, handles, relay, kLfsFetchTimeout);
  }
  // The listing comes from the target commit's tree, not the index, because the checkout has not
  // moved yet.
  GitCommand listing = new_git_command(handles, dir);
  listing.add_args({"ls-tree", "-r", "--name-only", "-z", "--end-of-options"});
  listing.arg(entry.target);
  listing.lock_mode = GitLockMode::Unserialized;
  // As bytes: one name that is not UTF-8 must not cost the cone its prefetch.
  auto listed = run_git_command_bytes(std::move(listing), relay.cancel);
  if (!listed) return std::unexpected(attach_git_error_class(std::move(listed.error())));
  std::vector<std::string> files;
  // With -z each name ends in a NUL, so the split leaves an empty last piece that must be dropped.
  for (auto record : split(listed->stdout_bytes, '\0'))
    if (!record.empty()) files.emplace_back(record);
  const auto include = cone_lfs_include_list(state.patterns, files);
  // The same limit as the whole-target fetch above: a stalled git-lfs must not hold the pull.
  return fetch_lfs_include_list(handles, dir, include, entry.target, relay, kLfsFetchTimeout);
}

}  // namespace

// Mirrors what a cone checkout holds: the cone folders whole, plus files lying directly in the
// root or in a parent of a cone folder. With the pattern "/libs/ui/" and the files README,
// libs/a.txt, libs/ui/x.png and docs/b.txt, the result is libs/ui, README and libs/a.txt. The
// folder entry already stands for x.png, and docs/b.txt is outside the cone.
std::vector<std::string> cone_lfs_include_list(std::span<const std::string> patterns,
                                               std::span<const std::string> files) {
  std::vector<std::string> folders;
  for (const auto& p : patterns)
    if (auto f = trim_slashes(p); !f.empty()) folders.emplace_back(f);
  std::vector<std::string> include = folders;
  for (const auto& file : files) {
    const auto slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
    bool keep = false;
    if (folder.empty()) {
      keep = true;
    } else if (!folders.empty()) {
      // The added "/" keeps a sibling such as libs/ui2 from passing as part of libs/ui.
      const bool covered = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
        return folder == f || folder.starts_with(f + "/");
      });
      // The covered test matters when cone folders nest: with both libs and libs/ui, the file
      // libs/a.txt sits above libs/ui but is already included through libs.
      keep = !covered && std::any_of(folders.begin(), folders.end(),
                                     [&](const std::string& f) { return f.starts_with(folder + "/"); });
    }
    if (keep) include.push_back(file);
  }
  return include;
}

// Runs before any checkout moves, so it plans nested levels from commits rather than from the
// working tree. A failed fetch is logged and the loop goes on; the errors it returns are
// cancellations, its own or those of a deeper level.
GitExpected<void> prefetch_submodule_lfs(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                         std::span<const SubmodulePlanEntry> entries, const ProgressRelay& context) {
  std::vector<const SubmodulePlanEntry*> selected;
  // Entries flagged gitmodules_changed get no prefetch here; this pass runs before sync_submodules
  // issues "git submodule sync".
  for (const auto& e : entries)
    if (e.kind == SubmoduleMoveKind::Move && !e.gitmodules_changed) selected.push_back(&e);
  if (selected.empty()) return {};
  const ProgressScope scope = open_progress_scope(context);
  // Each submodule gets an equal slice of the progress range, and the check above rules out a
  // division by zero. With four selected, the second covers 0.25 to 0.5: its own fetch runs up to
  // 0.45 and its nested submodules take the rest.
  const float share = 1.0F / static_cast<float>(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const SubmodulePlanEntry& entry = *selected[i];
    const fs::path dir = repo_dir / entry.path;
    const ProgressScope own = narrow_progress_scope(scope, static_cast<float>(i) * share, share);
    const ProgressRelay first = start_progress_relay(narrow_progress_scope(own, 0.0F, 0.8F), context.cancel);
    if (auto fetched = lfs_step(handles, dir, entry, first); !fetched) {
      if (is_cancel(fetched.error())) return fetched;
      logging::log(logging::Level::Warn, "app", "submodule LFS prefetch failed",
                   {{"path", entry.path}, {"error", fetched.error().display()}});
    }
    // HEAD is still the commit from before the move, so the nested plan spans from it to
    // entry.target. Without a HEAD there is no starting point and the nested level is passed over.
    const auto head = read_head_commit(handles, dir);
    if (!head) continue;
    const ProgressRelay second = start_progress_relay(narrow_progress_scope(own, 0.8F, 0.2F), context.cancel);
    auto nested = plan_submodule_sync(handles, dir, *head, entry.target, second);
    if (!nested) {
      if (is_cancel(nested.error())) return std::unexpected(std::move(nested.error()));
      continue;
    }
    if (auto deeper = prefetch_submodule_lfs(handles, dir, nested->entries, second); !deeper) return deeper;
  }
  return {};
}

// A folder without a .git entry yields an empty report, not a failure. An update that fails for a
// reason other than cancellation also returns a report, with outcome->updated left false, so no
// nested pass follows.
GitExpected<SubmoduleUpdateReport> move_submodule_to_recorded(const GitRunnerHandles& handles,
                                                              const fs::path& repo_dir, std::string_view path,
                                                              const ProgressRelay& context, bool forget_removed) {
  const fs::path dir = repo_dir / fs::path(path);
  if (!has_git_entry(dir)) return SubmoduleUpdateReport{};
  // Both must be read before the update, which can detach HEAD and change its commit: the branch
  // is what the update tries to return to, the commit is where the nested pass starts.
  const auto branch = read_head_branch(handles, dir);
  const auto head = read_head_commit(handles, dir);
  auto outcome = update_submodule_to_recorded(handles, repo_dir, path, {}, context.cancel, branch);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  SubmoduleUpdateReport report = std::move(outcome->report);
  // A submodule that moved means its nested submodules need a pass; without
  // a HEAD before the move there is no commit to plan the pass from.
  if (outcome->updated && head) {
    auto inner = sync_submodules(handles, dir, *head, context, forget_removed);
    if (inner) {
      merge_path_list_record(report, prefix_report_paths(std::move(*inner), path));
    } else if (is_cancel(inner.error())) {
      return std::unexpected(std::move(inner.error()));
    } else {
      // A nested pass that fails is charged to this submodule, so its siblings still get their
      // turn.
      report.failed.push_back({replace_all(path, "\\", "/"), inner.error().user_message()});
    }
  }
  return report;
}

// Initialises the submodule, then decides whether it gets its full checkout. A path failure
// recorded for the entry itself, a path outside the sparse folders, an unknown LFS size or a size
// at or above the limit each end the work early with success.
GitExpected<void> bring_in_added_submodule(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                           const GitmodulesEntry& entry,
                                           const std::optional<std::vector<std::string>>& sparse_folders,
                                           const ProgressRelay& context, SubmoduleUpdateReport& report) {
  SubmoduleStateRow row;
  row.entry = entry;
  // A failed or cancelled initialisation or download ends the whole pass: a
  // cancelled sync must not look like one that went through.
  auto init = init_one_submodule(handles, repo_dir, row, SubmoduleInitOptions{}, true, context, "");
  if (!init) return std::unexpected(std::move(init.error()));
  const bool failed = std::any_of(init->failed.begin(), init->failed.end(),
                                  [&](const PathFailure& f) { return paths_equal(f.path, entry.path); });
  merge_path_list_record(report, *init);
  if (failed) return {};
  // Without a list of sparse folders there is no restriction and the size check decides.
  if (sparse_folders && !path_in_sparse_folders(entry.path, *sparse_folders)) return {};
  auto size = measure_lfs_size(handles, repo_dir / entry.path, context.cancel);
  if (!size) {
    if (is_cancel(size.error())) return std::unexpected(std::move(size.error()));
    logging::log(logging::Level::Warn, "app", "added submodule: LFS size unknown, it stays sparse",
                 {{"error", size.error().display()}, {"path", entry.path}});
    return {};
  }
  if (*size >= kAddedSubmoduleFullCheckoutLimit) {
    report.kept_sparse.push_back(entry.path);
    return {};
  }
  auto full = checkout_submodule_folder(handles, repo_dir, entry, context);
  if (!full) return std::unexpected(std::move(full.error()));
  merge_path_list_record(report, *full);
  return {};
}

GitExpected<SubmoduleUpdateReport> sync_submodules(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                   std::string_view old_revision, const ProgressRelay& context,
                                                   bool forget_removed) {
  auto plan = plan_submodule_sync(handles, repo_dir, old_revision, std::nullopt, context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // This comes before the first checkout; the error it can return is a cancellation, so other
  // download trouble does not stop the moves below.
  if (auto prefetched = prefetch_submodule_lfs(handles, repo_dir, plan->entries, context); !prefetched)
    return std::unexpected(std::move(prefetched.error()));
  SubmoduleUpdateReport report;
  if (plan->gitmodules_changed) {
    GitCommand sync = new_git_command(handles, repo_dir);
    sync.add_args({"submodule", "sync", "--recursive"});
    if (auto synced = run_git_command(std::move(sync), context.cancel); !synced) {
      vcs::VcsError error = attach_git_error_class(std::move(synced.error()));
      if (is_cancel(error)) return std::unexpected(std::move(error));
      logging::log(logging::Level::Warn, "app", "submodule sync failed", {{"error", error.display()}});
      // The empty path stands for this repository itself. When a parent level prefixes the report,
      // the entry takes on the submodule's own path.
      report.failed.push_back({"", error.user_message()});
    }
  }
  for (const auto& entry : plan->entries) {
    switch (entry.kind) {
      case SubmoduleMoveKind::AtTarget:
        break;
      case SubmoduleMoveKind::LocalChanges:
        report.skipped.push_back({entry.path, KeptReason::LocalChanges});
        break;
      case SubmoduleMoveKind::LocalCommits:
        report.skipped.push_back({entry.path, KeptReason::LocalCommits});
        break;
      case SubmoduleMoveKind::Move: {
        // Nested passes forget as this one does.
        auto moved = move_submodule_to_recorded(handles, repo_dir, entry.path, context, forget_removed);
        if (!moved) return std::unexpected(std::move(moved.error()));
        merge_path_list_record(report, *moved);
        break;
      }
    }
  }
  if (!plan->added.empty()) {
    // Read once, since the same folders apply to all added submodules of this level.
    const auto folders = read_sparse_folders(handles, repo_dir);
    for (const auto& entry : plan->added)
      if (auto brought = bring_in_added_submodule(handles, repo_dir, entry, folders, context, report); !brought)
        return std::unexpected(std::move(brought.error()));
  }
  if (forget_removed) merge_path_list_record(report, forget_removed_submodules(handles, repo_dir, old_revision));
  return report;
}

}  // namespace tw2::git
