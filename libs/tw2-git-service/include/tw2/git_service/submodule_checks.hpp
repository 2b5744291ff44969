#pragma once
// Decisions read from a submodule's row in the changes tree (behind, local
// work, needs a commit, in step) and the per-submodule row of the revert
// confirmation. Read the tree only; never run git. Pure.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {

struct SubmoduleRevertRow {
  std::string path;    // lossy text, "\" turned into "/"
  std::string name;    // its last component (the whole text when that is empty)
  std::string action;  // "restore", "remove" or "reset"
  std::optional<std::string> target;  // first 7 characters of the recorded commit
  bool operator==(const SubmoduleRevertRow&) const = default;
};

// A Submodule node that is not conflicted.
bool submodule_node_qualifies(const TreeNode& node);
bool submodule_is_behind(const TreeNode& node);
bool submodule_has_local_work(const TreeNode& node);
bool submodule_needs_commit(const std::set<std::string>& selected, const TreeNode& node);
bool submodule_has_changes_at(const ArenaTree& tree, std::string_view path);
std::vector<std::string> submodules_in_step(const std::vector<const TreeNode*>& nodes);
std::optional<SubmoduleRevertRow> submodule_revert_row(const ArenaTree& tree, std::string_view selected_path);

// The rows of the selected paths in order (paths without one left out), and
// whether every selected path gave one (false for an empty selection).
std::pair<std::vector<SubmoduleRevertRow>, bool> submodule_revert_rows(const ArenaTree& tree,
                                                                       const std::vector<std::string>& selected);

}  // namespace tw2::git_service
