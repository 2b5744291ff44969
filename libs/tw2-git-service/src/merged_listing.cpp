/*
 * Lists one folder by laying the changes tree over the full file tree. Rows of the full tree are
 * filtered by what is staged, updated from their changed counterparts, and joined by rows that
 * only the changes tree has. Folder rows then get their sizes, times and status counts worked out
 * again. The work is done on copies, so neither tree is modified. Paths are compared without their
 * empty components, so "a/" and "a" are the same.
 */
#include "tw2/git_service/merged_listing.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace tw2::git_service {
namespace {

// A path with its empty components dropped: paths compare component by component.
std::string listing_path_key(std::string_view path) {
  // "a//b/" becomes "a/b", and "/" becomes the empty key of the root.
  std::string key;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) {
      if (!key.empty()) key += '/';
      key += part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return key;
}

// The exact lookup answers the usual case. Only a miss pays for the walk over the whole set, which
// finds entries spelled with extra slashes.
bool set_holds_path(const std::set<std::string>& set, std::string_view path) {
  if (set.contains(std::string(path))) return true;
  const std::string key = listing_path_key(path);
  return std::any_of(set.begin(), set.end(), [&](const std::string& p) { return listing_path_key(p) == key; });
}

// `folder_key` must already be a listing key. The slash test keeps "ab/x" out of "a", and a folder
// is not inside itself. The empty key is the root, which holds everything.
bool path_inside(std::string_view path, const std::string& folder_key) {
  const std::string key = listing_path_key(path);
  if (folder_key.empty()) return true;
  return key.size() > folder_key.size() && key.starts_with(folder_key) && key[folder_key.size()] == '/';
}

// A submodule counts as a folder here, and a null node has no children.
bool has_folder_child(const ArenaTree& tree, const TreeNode* node) {
  if (node == nullptr) return false;
  return std::any_of(node->children.begin(), node->children.end(), [&](NodeId c) {
    const auto kind = tree.nodes[c].kind;
    return kind == git::TreeNodeKind::Directory || kind == git::TreeNodeKind::Submodule;
  });
}

std::vector<TreeNode> children_copies(const ArenaTree& tree, std::string_view folder) {
  std::vector<TreeNode> out;
  if (auto children = arena_tree_children_of(tree, folder))
    for (const TreeNode* c : *children) out.push_back(*c);
  return out;
}

}  // namespace

// A staged file is dropped from the full listing, as the changes tree supplies its row if it has
// one. A folder goes only when the changes tree lacks it and every file below it is staged: with
// "old/a.txt" staged as a rename's source and nothing else in "old", the folder disappears. A
// folder without files stays.
bool keep_in_merged_listing(const ChangesState& changes, const ArenaTree& full, const TreeNode& node) {
  if (changes.staged_paths.empty()) return true;
  if (node.kind != git::TreeNodeKind::Directory) return !set_holds_path(changes.staged_paths, node.path);
  if (arena_tree_lookup_path(changes.tree, node.path) != nullptr) return true;
  const auto files = arena_tree_files_under(full, node.path);
  if (files.empty()) return true;
  return !std::all_of(files.begin(), files.end(),
                      [&](const TreeNode* f) { return set_holds_path(changes.staged_paths, f->path); });
}

std::vector<TreeNode> list_folder_children_merged(const ArenaTree& full, const ChangesState& changes,
                                                  std::string_view folder) {
  const std::string folder_key = listing_path_key(folder);
  const bool changed = set_holds_path(changes.changed_folders, folder_key);
  // Needed besides `changed_folders`, which is built from the entries' own paths. A file renamed
  // from "old/a" to "new/a" marks "new" as changed, while "old/a" is found only among the staged
  // paths.
  const bool staged_below = std::any_of(changes.staged_paths.begin(), changes.staged_paths.end(),
                                        [&](const std::string& p) { return path_inside(p, folder_key); });
  if (!changed && !staged_below) return children_copies(full, folder);

  std::vector<TreeNode> out;
  for (TreeNode& node : children_copies(full, folder))
    if (keep_in_merged_listing(changes, full, node)) out.push_back(std::move(node));
  for (TreeNode& node : out) {
    const TreeNode* change = arena_tree_lookup_path(changes.tree, node.path);
    if (change == nullptr) continue;
    // The status, thumbnail key and absolute path come from the change even when empty. The
    // optional fields replace the old value only when the change has one.
    node.status = change->status;
    if (change->size) node.size = change->size;
    if (change->mtime) node.mtime = change->mtime;
    node.thumbnail_key = change->thumbnail_key;
    node.absolute_path = change->absolute_path;
    if (change->display_name) node.display_name = change->display_name;
    if (change->object_class) node.object_class = change->object_class;
    if (change->submodule) node.submodule = change->submodule;
  }
  // Collected after the filtering, so a staged row dropped above can come back from the changes
  // tree, while rows already merged are not added twice.
  std::set<std::string> kept;
  for (const TreeNode& node : out) kept.insert(listing_path_key(node.path));
  for (TreeNode& node : children_copies(changes.tree, folder))
    if (!kept.contains(listing_path_key(node.path))) out.push_back(std::move(node));

  for (TreeNode& node : out) {
    if (node.kind != git::TreeNodeKind::Directory) continue;
    // A folder found only in one tree may have subfolders in the other, so both are asked. A flag
    // that is already set is never cleared.
    if (!node.has_subfolders)
      node.has_subfolders = has_folder_child(full, arena_tree_lookup_path(full, node.path)) ||
                            has_folder_child(changes.tree, arena_tree_lookup_path(changes.tree, node.path));
    if (set_holds_path(changes.changed_folders, node.path)) {
      if (arena_tree_lookup_path(full, node.path) != nullptr) {
        // The size stays unset until some file has one, so a folder whose files have no known size
        // keeps the value it had.
        std::optional<std::uint64_t> size;
        std::uint64_t newest = 0;
        auto take = [&](const TreeNode* file) {
          if (file->size) size = size.value_or(0) + *file->size;
          if (file->mtime) newest = std::max(newest, *file->mtime);
        };
        // Each file counts once, with its changed row in place of the full one. If the full tree
        // has files of 10 and 20, the first now changed to 15, and a new file of 5 exists, the sum
        // is 15 + 20 + 5 = 40.
        for (const TreeNode* file : arena_tree_files_under(full, node.path)) {
          const TreeNode* change = arena_tree_lookup_path(changes.tree, file->path);
          take(change != nullptr ? change : file);
        }
        // Files present in both trees were counted above; only those the full tree lacks are added
        // here.
        for (const TreeNode* file : arena_tree_files_under(changes.tree, node.path))
          if (arena_tree_lookup_path(full, file->path) == nullptr) take(file);
        if (size) node.size = size;
        if (newest > 0) node.mtime = newest;
      } else if (const TreeNode* change = arena_tree_lookup_path(changes.tree, node.path)) {
        // The folder exists only in the changes tree, so the totals held there already cover it.
        node.size = change->size;
        node.mtime = change->mtime;
      }
    }
    // Counts come from the changes tree alone, so a folder without changes ends up with an empty
    // list. The map keeps the statuses in a fixed order.
    std::map<NodeStatus, std::uint32_t> counts;
    for (const TreeNode* file : arena_tree_files_under(changes.tree, node.path)) {
      if (file->kind != git::TreeNodeKind::File && file->kind != git::TreeNodeKind::Submodule) continue;
      if (file->status == NodeStatus::Unchanged || file->status == NodeStatus::Ignored) continue;
      ++counts[file->status];
    }
    // The copied row brings counts from its own tree, which would otherwise stay in front of the
    // new ones.
    node.child_status_counts.clear();
    for (const auto& [status, count] : counts) node.child_status_counts.push_back({status, count});
  }
  return out;
}

}  // namespace tw2::git_service
