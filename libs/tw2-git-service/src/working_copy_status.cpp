/*
 * Builds one status record for the working copy from either of two backends. For git, the stored
 * changes slice answers if it is loaded, and git itself is asked only when it is not. For the
 * other backend, the record is put together from tree nodes, branch information and optional
 * callbacks: first entries and conflicts, then the operation in progress, and last the revisions
 * of the conflict sides.
 */
#include "tw2/git_service/working_copy_status.hpp"

#include <algorithm>

#include "tw2/git/working_copy_status.hpp"

namespace tw2::git_service {
namespace {

using Kind = git::WorkingCopyFileStatus::Kind;
namespace ops = git::in_progress_ops;

// A text of zeros only, such as "0000", counts as unset, just like an empty one.
bool revision_is_set(const std::string& text) {
  return !text.empty() && text.find_first_not_of('0') != std::string::npos;
}

std::string slashed_text(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// One table for both roads, so that a status read from the slice and one read
// from git name the same sides.
std::optional<git::ConflictSideRevs> in_progress_source_ref(const git::InProgressOp& op) {
  return git::in_progress_side_revs(op);
}

std::vector<std::string> in_progress_conflict_paths(const git::InProgressOp& op) {
  return std::visit(
      [](const auto& v) -> std::vector<std::string> {
        // Decided at compile time for each alternative, so an operation type without
        // conflict_paths still compiles and gives an empty list.
        if constexpr (requires { v.conflict_paths; }) return v.conflict_paths;
        else return {};
      },
      op);
}

std::expected<ProjectWorkingCopyStatus, std::string> git_working_copy_status(GitRepoService& service) {
  ProjectWorkingCopyStatus out;
  // On this road entries and needs_sync are not filled and keep their defaults.
  if (auto changes = changes_state(service.state())) {
    out.branch = changes->branch;
    out.head_commit = changes->head_commit;
    out.in_progress = changes->in_progress.value_or(ops::None{});
    out.is_detached = changes->is_detached;
    out.is_merging = changes->is_merging;
    out.is_rebasing = changes->is_rebasing;
    // The unborn flag lives in a different slice, so it keeps its default while that one is not
    // loaded.
    if (auto info = repo_info(service.state())) out.is_unborn = info->is_unborn;
    out.conflict_metadata = path_display_metadata(changes->tree, in_progress_conflict_paths(out.in_progress));
    out.conflict_side_revs = in_progress_source_ref(out.in_progress);
    return out;
  }
  auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  if (!status) return std::unexpected(status.error().display());
  out.entries = std::move(status->entries);
  out.branch = status->branch;
  out.is_detached = status->is_detached;
  out.is_unborn = status->is_unborn;
  out.head_commit = status->head_oid;
  out.in_progress = status->in_progress.value_or(ops::None{});
  out.is_merging = status->is_merging;
  out.is_rebasing = status->is_rebasing;
  out.conflict_side_revs = status->conflict_side_revs;
  out.needs_sync = status->needs_sync;
  for (const auto& [path, key] : status->conflict_metadata) out.conflict_metadata[path].thumbnail_key = key;
  // The changes may have been loaded while git was being asked. The metadata from their tree then
  // replaces the whole map built above; the two are not merged.
  if (auto changes = changes_state(service.state()))
    out.conflict_metadata = path_display_metadata(changes->tree, in_progress_conflict_paths(out.in_progress));
  return out;
}

ProjectWorkingCopyStatus vossel_working_copy_status(const VosselStatusInputs& inputs) {
  ProjectWorkingCopyStatus out;
  bool incoming = false;
  if (inputs.branch_info) {
    out.branch = inputs.branch_info->branch;
    incoming = inputs.branch_info->incoming_merge;
    out.needs_sync = inputs.branch_info->needs_sync;
  }
  if (inputs.tree) {
    for (const TreeNode* node : collect_file_nodes(std::span<const TreeNode>(inputs.tree->nodes))) {
      // Metadata keys and the conflict list use forward slashes, so "a\b" is filed under "a/b",
      // while the entry below keeps the node's path as it is.
      if (node->status == NodeStatus::Conflicted)
        out.conflict_metadata[slashed_text(node->path)] =
            PathDisplayMetadata{node->thumbnail_key, node->object_class, node->display_name, false};
      git::WorkingCopyEntry entry;
      entry.path = node->path;
      entry.worktree_status.kind = node->status;
      // The node carries one path here, so it is also entered as the source of the rename or copy.
      if (node->status == Kind::Renamed || node->status == Kind::Copied) entry.worktree_status.from = node->path;
      out.entries.push_back(std::move(entry));
    }
  }
  std::vector<std::string> conflicts;
  for (const auto& e : out.entries)
    if (e.worktree_status.kind == Kind::Conflicted) conflicts.push_back(slashed_text(e.path));
  // Each callback may be unset and is tested before it is called.
  const auto active = inputs.active_op ? inputs.active_op() : std::nullopt;
  // The order sets the priority: a reported operation beats the incoming flag, which beats
  // leftover conflicts.
  if (active && active->kind == 0) {
    out.in_progress = ops::Merge{active->a, active->b, conflicts};
    out.is_merging = true;
  } else if (active && active->kind == 1) {
    out.in_progress = ops::Revert{active->a, active->b, 1, 1, conflicts};
  } else if (active) {
    // For other kinds the sides are named after the branch: "main" gives "origin/main" and "main",
    // no branch gives "remote" and an empty name.
    out.in_progress = ops::Merge{out.branch ? "origin/" + *out.branch : "remote", out.branch.value_or(""), conflicts};
    out.is_merging = true;
  } else if (incoming) {
    out.in_progress = ops::Merge{"incoming", out.branch.value_or(""), conflicts};
    out.is_merging = true;
  } else if (!conflicts.empty()) {
    // Conflicts left behind without an operation may still have an engine
    // merge behind them whose side the screens can show.
    out.in_progress = ops::Stale{conflicts};
  } else {
    return out;  // nothing in progress: no engine call
  }
  const auto status = inputs.backend_status ? inputs.backend_status() : std::nullopt;
  if (!status) return out;
  std::optional<std::string> theirs;
  auto revision_info = [&](const std::string& rev) -> std::optional<std::string> {
    return inputs.backend_revision_info ? inputs.backend_revision_info(rev) : std::nullopt;
  };
  if (revision_is_set(status->revision_staged) && revision_is_set(status->revision_merged)) {
    // If the merged revision is the current one, it cannot name the other side, so the staged
    // revision is looked up instead. With current 7, merged 7 and staged 9, revision_info is asked
    // for 9; with merged 8, theirs is simply 8.
    theirs = status->revision_merged == status->revision ? revision_info(status->revision_staged) : status->revision_merged;
  } else {
    // Without both revisions only a revert can still name a side, through the revision it reports.
    const auto again = inputs.active_op ? inputs.active_op() : std::nullopt;
    if (again && again->kind == 1) theirs = revision_info(again->a);
  }
  // An empty answer counts as none, so the side revisions stay unset.
  if (theirs && !theirs->empty()) out.conflict_side_revs = git::ConflictSideRevs{"HEAD", *theirs};
  return out;
}

}  // namespace tw2::git_service
