/*
 * Lists the files of the viewed revision and stores them as the repository's file tree. Before the
 * store, the new tree receives submodule records, metadata from the stored tree and sparse marks.
 * A load ticket taken at the start settles which of several overlapping loads is kept.
 */
#include "tw2/git_service/file_tree_load.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tw2/git/file_tree.hpp"
#include "tw2/git/submodule_info.hpp"
#include "tw2/git_service/sparse_marking.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {

// Reads each submodule's record from files under `root`, comparing against the commit the tree
// holds for it. Paths and commits are copied out first, so the second loop changes nodes without
// walking the node list.
void attach_submodule_rows(ArenaTree& tree, const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::optional<std::string>>> submodules;
  for (const TreeNode& node : tree.nodes)
    if (node.kind == git::TreeNodeKind::Submodule) submodules.emplace_back(node.path, node.blob_id);
  for (const auto& [path, recorded] : submodules) {
    git::SubmoduleInfo row = git::read_submodule_status_from_files(root, path, recorded);
    if (TreeNode* node = arena_tree_lookup_path_mut(tree, path)) node->submodule = std::move(row);
  }
}

git::GitExpected<bool> load_repository_file_tree(GitRepoService& service, const vcs::CancellationToken& cancel) {
  // Loads overlap: a listing that started earlier must not replace a later one.
  const std::uint64_t ticket = service.state().tree.begin_load();
  // Read after the ticket is taken, so a load with a later ticket cannot carry a revision read
  // before that ticket.
  const std::string revision = read_viewed_ref(service);
  auto records = git::list_tree_path_records_sized(service.provider(), service.root(), revision, service.blob_sizes, cancel);
  if (!records) return std::unexpected(std::move(records.error()));
  GitRepoState& state = service.state();
  // Asked without waiting: a writer holding the slot counts as "no chosen ref".
  if (state.try_peek_followed_branch())
    for (git::TreePathRecord& record : *records) record.size.reset();
  ArenaTree tree = arena_tree_build_from_paths(std::move(*records), service.root());
  attach_submodule_rows(tree, service.root());
  if (!state.try_peek_followed_branch()) state.tree.with_value([&](const ArenaTree& stored) { arena_tree_carry_metadata(tree, stored); });
  // Without a loaded sparse state the tree is marked with mode None and no patterns.
  if (auto sparse = state.sparse.read()) arena_tree_mark_sparse(tree, sparse->mode, sparse->patterns);
  else arena_tree_mark_sparse(tree, git::SparseMode::None, {});
  // False means the tree was listed but not stored; an error is returned only when the listing
  // itself fails.
  return state.tree.update_from_load(ticket, std::move(tree)) == StateSlice<ArenaTree>::LoadStore::Stored;
}

}  // namespace tw2::git_service
