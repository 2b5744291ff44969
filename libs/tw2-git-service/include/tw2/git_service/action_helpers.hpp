#pragma once
// Small shared steps of the Git actions: the changes or tree slice even when
// it was not loaded yet, the listing order of tree nodes, the files of one
// commit, and the submodules that moved since a base revision.
//
// Loads run with a token of their own (the caller's cancellation does not
// reach them) and block on git; call from a worker thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/submodule_sync.hpp"
#include "tw2/git_service/node_search.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// A copy of the changes slice, loaded first when absent. Errors: the load's;
// Internal "changes unavailable after load".
git::GitExpected<ChangesState> get_or_load_changes_state(GitRepoService& service);
git::GitExpected<void> ensure_changes_loaded(GitRepoService& service);
// A copy of the tree slice, loaded first when absent. Errors: the load's;
// Internal "tree unavailable after load".
git::GitExpected<ArenaTree> get_or_load_tree(GitRepoService& service);

// Whether nodes[a] sorts before nodes[b] by `column` ("modified", "size",
// "location", anything else: the name label); equal values never do (sort
// stably).
bool compare_nodes_for_listing(std::string_view column, bool ascending, const std::vector<TreeNode>& nodes,
                               std::size_t a, std::size_t b);
// The same where an override record's present size and mtime (and names)
// win over the node's.
struct ListedOverride {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;
  NodeDisplayOverride names;
};
using ListedNodePair = std::pair<TreeNode, std::optional<ListedOverride>>;
bool compare_node_pairs_for_listing(std::string_view column, bool ascending, const std::vector<ListedNodePair>& pairs,
                                    std::size_t a, std::size_t b);

// Copies of nodes[i] for each index, in index order.
std::vector<TreeNode> collect_listed_nodes(const std::vector<TreeNode>& nodes, const std::vector<std::size_t>& indices);

git::GitExpected<std::vector<git::CommitFileChange>> commit_changed_files(const GitRepoService& service,
                                                                          std::string_view commit_id);

// The submodule plan from HEAD (or, with `use_merge_base`, the merge base of
// HEAD and `revision`; HEAD when there is none) to the working copy; an empty
// plan without running git when the root has no ".gitmodules" file.
git::GitExpected<git::SubmoduleSyncPlan> moved_submodules_since(GitRepoService& service, std::string_view revision,
                                                                bool use_merge_base);

}  // namespace tw2::git_service
