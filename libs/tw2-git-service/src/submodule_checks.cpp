/*
 * Decides from tree nodes which submodules can be updated, committed or reverted. The small
 * predicates build on submodule_node_qualifies, which shuts out conflicted nodes, and the list
 * builders then apply them to several nodes or to selected paths. A node may lack its submodule
 * row, and each function settles for itself what that means. Nothing here runs git or changes the
 * tree.
 */
#include "tw2/git_service/submodule_checks.hpp"

#include <algorithm>

#include "tw2/git/text.hpp"

namespace tw2::git_service {
namespace {

using Relation = git::SubmoduleRelation;

const git::SubmoduleInfo& row_or_default(const TreeNode& node) {
  // Static, because callers keep a reference to the result after this function has returned.
  static const git::SubmoduleInfo none{};
  return node.submodule ? *node.submodule : none;
}

}  // namespace

bool submodule_node_qualifies(const TreeNode& node) {
  return node.kind == git::TreeNodeKind::Submodule && node.status != NodeStatus::Conflicted;
}

bool submodule_is_behind(const TreeNode& node) {
  if (!submodule_node_qualifies(node) || !node.submodule) return false;
  const auto& row = *node.submodule;
  return !row.added_or_removed && (row.relation == Relation::Behind || row.relation == Relation::Diverged);
}

bool submodule_has_local_work(const TreeNode& node) {
  if (!submodule_node_qualifies(node) || !node.submodule) return false;
  const auto& row = *node.submodule;
  // New commits rule this out: the answer is true only when uncommitted files are the sole change.
  return row.initialized && !row.added_or_removed && !row.new_commits && (row.modified || row.untracked);
}

bool submodule_needs_commit(const std::set<std::string>& selected, const TreeNode& node) {
  // Being ahead counts even when the node is not selected; uncommitted work counts only for a
  // selected path.
  if (node.submodule && node.submodule->relation == Relation::Ahead) return true;
  return selected.contains(node.path) && submodule_has_local_work(node);
}

bool submodule_has_changes_at(const ArenaTree& tree, std::string_view path) {
  const TreeNode* node = arena_tree_lookup_path(tree, path);
  return node && node->kind == git::TreeNodeKind::Submodule && node->submodule &&
         (node->submodule->modified || node->submodule->untracked);
}

std::vector<std::string> submodules_in_step(const std::vector<const TreeNode*>& nodes) {
  std::vector<std::string> out;
  for (const TreeNode* node : nodes) {
    if (!submodule_node_qualifies(*node)) continue;
    const bool row_ok =
        !node->submodule || (!node->submodule->added_or_removed && node->submodule->relation != Relation::Ahead);
    if (row_ok && !submodule_is_behind(*node)) out.push_back(node->path);
  }
  return out;
}

std::optional<SubmoduleRevertRow> submodule_revert_row(const ArenaTree& tree, std::string_view selected_path) {
  const TreeNode* node = arena_tree_lookup_path(tree, selected_path);
  if (node == nullptr || !submodule_node_qualifies(*node)) return std::nullopt;
  const git::SubmoduleInfo& row = row_or_default(*node);
  SubmoduleRevertRow out;
  if (row.added_or_removed) {
    // A recorded commit means there is something to bring back; without one the submodule is new,
    // and reverting takes it away.
    out.action = row.recorded ? "restore" : "remove";
  } else if (node->status == NodeStatus::Deleted) {
    out.action = "restore";
  } else {
    out.action = "reset";
    if (row.recorded) out.target = row.recorded->substr(0, 7);
  }
  out.path = git::utf8_lossy(selected_path);
  std::replace(out.path.begin(), out.path.end(), '\\', '/');
  const auto slash = out.path.rfind('/');
  out.name = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
  // A path ending in a slash, such as "libs/x/", leaves nothing after the last slash, so the whole
  // path serves as the name.
  if (out.name.empty()) out.name = out.path;
  return out;
}

std::pair<std::vector<SubmoduleRevertRow>, bool> submodule_revert_rows(const ArenaTree& tree,
                                                                       const std::vector<std::string>& selected) {
  std::vector<SubmoduleRevertRow> rows;
  for (const std::string& path : selected)
    if (auto row = submodule_revert_row(tree, path)) rows.push_back(std::move(*row));
  // The flag tells the caller whether every selected path gave a row; an empty selection answers
  // false.
  const bool all = !selected.empty() && rows.size() == selected.size();
  return {std::move(rows), all};
}

}  // namespace tw2::git_service
