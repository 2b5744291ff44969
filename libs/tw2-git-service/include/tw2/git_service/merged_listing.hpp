#pragma once
// One folder of a file browser over two trees: the full tree of the files,
// overlaid with the changes state (changed nodes, new paths, hidden staged
// paths, folder sums and per-status counts of the changes below). Pure; reads
// both trees and changes neither.

#include <string_view>
#include <vector>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"

namespace tw2::git_service {

// Whether a child of the full tree stays in the listing: a file or submodule
// is dropped when the staged paths hold it; a folder absent from the changes
// tree whose files (at least one) are all staged is dropped.
bool keep_in_merged_listing(const ChangesState& changes, const ArenaTree& full, const TreeNode& node);

// The children of `folder` ("" for the root): the full tree's that stay (in
// their order, with their change information), then the changes tree's new
// paths (in their order). An unchanged folder without staged paths below
// returns the full tree's children as they are.
std::vector<TreeNode> list_folder_children_merged(const ArenaTree& full, const ChangesState& changes,
                                                  std::string_view folder);

}  // namespace tw2::git_service
