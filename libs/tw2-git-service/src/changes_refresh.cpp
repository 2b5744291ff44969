/*
 * Turns a working copy status into the stored changes state of a repository. Worktree moves are
 * detected first, then submodule renames are split into a deletion and an addition, and the path
 * sets, submodule records and tree are all derived from that adjusted entry list. The finished
 * state goes into the changes slice under a load ticket, which decides between overlapping
 * refreshes. The helpers before the refresh work on entry lists alone and touch no shared state.
 */
#include "tw2/git_service/changes_refresh.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "tw2/git/submodule_info.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git/untracked_repositories.hpp"
#include "tw2/git/worktree_moves.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

using Kind = git::WorkingCopyFileStatus::Kind;

// A conflict on either the index side or the worktree side is enough.
bool is_conflicted(const git::WorkingCopyEntry& e) {
  return e.index_status.is(Kind::Conflicted) || e.worktree_status.is(Kind::Conflicted);
}

std::vector<git::SubmoduleInfoRequest> info_requests(const std::vector<SubmoduleEntry>& entries) {
  std::vector<git::SubmoduleInfoRequest> requests;
  requests.reserve(entries.size());
  for (const SubmoduleEntry& e : entries)
    requests.push_back({e.path, e.head_oid, e.added_or_removed,
                        git::SubmoduleStatusFlags{e.state.commit_changed, e.state.has_tracked_changes,
                                                  e.state.has_untracked_changes}});
  return requests;
}

// Looks at the index side only; a submodule renamed just in the worktree is not split.
bool is_submodule_rename(const git::WorkingCopyEntry& e) {
  return e.submodule_state && (e.index_status.is(Kind::Renamed) || e.index_status.is(Kind::Copied));
}

}  // namespace

// A renamed submodule becomes two entries: "old" as deleted with the commit HEAD records, then
// "new" as added without one. A copy keeps its source, so it yields only the added entry. Other
// entries pass through in their order.
std::vector<git::WorkingCopyEntry> split_submodule_renames(std::vector<git::WorkingCopyEntry> entries) {
  if (std::none_of(entries.begin(), entries.end(), is_submodule_rename)) return entries;
  std::vector<git::WorkingCopyEntry> out;
  out.reserve(entries.size() + 1);
  for (git::WorkingCopyEntry& e : entries) {
    if (!is_submodule_rename(e)) {
      out.push_back(std::move(e));
      continue;
    }
    if (e.index_status.is(Kind::Renamed)) {
      // Built before `e` is rewritten below, because it takes the old path and the HEAD commit
      // from the fields that are then overwritten or reset.
      git::WorkingCopyEntry origin;
      origin.path = e.index_status.from;
      origin.index_status.kind = Kind::Deleted;
      origin.worktree_status.kind = Kind::Unchanged;
      origin.head_object_id = e.head_object_id;
      // An empty state still marks the entry as a submodule; without it collect_submodule_entries
      // would pass over the deleted half.
      origin.submodule_state = git::SubmoduleState{};
      out.push_back(std::move(origin));
    }
    e.index_status = git::WorkingCopyFileStatus{Kind::Added, {}};
    e.head_object_id.reset();
    out.push_back(std::move(e));
  }
  return out;
}

// Entries in conflict are left out. The third field is true for a submodule added to or deleted
// from the index, which covers both halves of a split rename.
std::vector<SubmoduleEntry> collect_submodule_entries(const std::vector<git::WorkingCopyEntry>& entries) {
  std::vector<SubmoduleEntry> out;
  for (const git::WorkingCopyEntry& e : entries) {
    if (!e.submodule_state || is_conflicted(e)) continue;
    out.push_back({e.path, e.head_object_id, e.index_status.is(Kind::Added) || e.index_status.is(Kind::Deleted),
                   *e.submodule_state});
  }
  return out;
}

// Maps the new path to the old one. A rename in the index takes precedence over one in the
// worktree for the same entry, and copies are not recorded.
std::map<std::string, std::string> build_origin_map(const std::vector<git::WorkingCopyEntry>& entries) {
  std::map<std::string, std::string> out;
  for (const git::WorkingCopyEntry& e : entries) {
    if (e.index_status.is(Kind::Renamed)) out[e.path] = e.index_status.from;
    else if (e.worktree_status.is(Kind::Renamed)) out[e.path] = e.worktree_status.from;
  }
  return out;
}

std::set<std::string> changes_paths_of(const std::vector<git::WorkingCopyEntry>& entries) {
  std::set<std::string> out;
  for (const git::WorkingCopyEntry& e : entries) out.insert(e.path);
  return out;
}

std::set<std::string> staged_paths_of(const std::vector<git::WorkingCopyEntry>& entries) {
  std::set<std::string> out;
  for (const git::WorkingCopyEntry& e : entries) {
    // A file edited again after staging is not what the index holds.
    if (e.worktree_status.is(Kind::Unchanged) && !e.index_status.is(Kind::Unchanged) &&
        !e.index_status.is(Kind::Ignored))
      out.insert(e.path);
    // The source of a staged rename is listed too, even when the file was edited again at its new
    // path. Renaming "a" to "b" in the index gives both "a" and "b" if "b" is otherwise untouched,
    // and only "a" if it was edited since.
    if (e.index_status.is(Kind::Renamed) && !e.index_status.from.empty()) out.insert(e.index_status.from);
  }
  return out;
}

// The ticket is taken here, when the status has already been read. A caller that took one from
// begin_load earlier passes it to the other overload.
ChangesRefresh refresh_changes(GitRepoService& service, git::WorkingCopyStatus status) {
  const std::uint64_t ticket = service.state().changes.begin_load();
  return refresh_changes(service, std::move(status), ticket);
}

ChangesRefresh refresh_changes(GitRepoService& service, git::WorkingCopyStatus status, std::uint64_t load_ticket) {
  const auto& handles = service.provider();
  const std::filesystem::path& root = service.root();
  // When detection gives no result, the status is used as it was read.
  if (auto moved = git::detect_worktree_moves(handles, root, status, service.move_detection_cache,
                                              vcs::CancellationToken()))
    status = std::move(*moved);

  // A status can list many entries: they are copied only when a submodule
  // rename is split, and `status` stays as read for the caller.
  std::optional<git::WorkingCopyStatus> split;
  if (std::any_of(status.entries.begin(), status.entries.end(), is_submodule_rename)) {
    split = status;
    split->entries = split_submodule_renames(std::move(split->entries));
  }
  // `shown` and `entries` refer into `split` or `status`, so `status` must not be moved from
  // before the return.
  const git::WorkingCopyStatus& shown = split ? *split : status;
  const std::vector<git::WorkingCopyEntry>& entries = shown.entries;
  const std::set<std::string> staged = staged_paths_of(entries);
  const std::vector<SubmoduleEntry> submodules = collect_submodule_entries(entries);
  const git::SubmoduleInfoMap infos = git::read_submodule_info(handles, root, info_requests(submodules));

  const auto untracked = git::find_untracked_repositories(handles, root, shown, service.untracked_repository_cache);
  const std::map<std::string, std::string> origins = build_origin_map(entries);

  std::vector<git::TreePathRecord> records = git::working_copy_tree_records(root, entries);
  // Set on the records because they are moved into the tree on the next step.
  for (git::TreePathRecord& r : records) r.is_staged = staged.contains(r.path);
  ArenaTree tree = arena_tree_build_from_paths(std::move(records), root);
  // A path without a node in the tree is skipped, here and for the untracked repositories below.
  for (const auto& [path, info] : infos)
    if (TreeNode* node = arena_tree_lookup_path_mut(tree, path)) node->submodule = info;
  for (const auto& [path, kind] : untracked)
    if (TreeNode* node = arena_tree_lookup_path_mut(tree, path)) node->untracked_repository = kind;
  arena_tree_aggregate_folders(tree);

  // The base comes from the unsplit status, while the fields set below come from the shown
  // entries, so a split submodule rename appears there as a deletion and an addition and has no
  // entry in `renames`.
  ChangesState changes = changes_state_from_status(status);
  changes.changed_folders = ancestor_folders(changes_paths_of(entries));
  changes.staged_paths = staged;
  changes.renames = origins;
  changes.tree = std::move(tree);
  // Refreshes overlap, and the moves and submodules are read after the
  // status: one whose status is older must not replace a newer store.
  const bool changed = service.state().changes.update_from_load(load_ticket, std::move(changes)) ==
                       StateSlice<ChangesState>::LoadStore::Stored;
  // The returned status includes the detected moves but not the submodule split. `changed` is
  // false whenever the slice reports anything but Stored.
  return ChangesRefresh{std::move(status), changed};
}

}  // namespace tw2::git_service
