/*
 * Chooses the asset files whose metadata should be read and writes the texts that come back into
 * the repository's trees. Collection copies nodes out of the file tree and the changes tree, then
 * gives each asset file a key: "wc:" with size and mtime for a changed file, "blob:" with the blob
 * id for the others. That prefix is what links the two halves, because metadata_update_from turns
 * it into a flag and apply_metadata_updates uses the flag to pick the tree to modify. Results for
 * several repositories are first grouped by target index.
 */
#include "tw2/git_service/metadata_updates.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tw2/git/text.hpp"
#include "tw2/git_service/changes_state.hpp"

namespace tw2::git_service {
namespace {

std::string slashed_metadata_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The nodes of `tree` the folder selection takes.
std::vector<const TreeNode*> select_metadata_nodes(const ArenaTree& tree, std::string_view folder, bool recursive) {
  // The result borrows nodes from the tree, so it must not outlive it or a change to it;
  // copy_metadata_nodes turns it into values.
  std::vector<const TreeNode*> out;
  if (!recursive) {
    auto children = arena_tree_children_of(tree, folder);
    // An unknown folder gives an empty selection, not an error.
    if (!children) return out;
    for (const TreeNode* node : *children)
      if (node->kind == git::TreeNodeKind::File) out.push_back(node);
    return out;
  }
  if (folder.empty()) {
    // No parent test: a tree read back from a snapshot carries no parent links.
    for (const TreeNode& node : tree.nodes)
      if (node.kind == git::TreeNodeKind::File) out.push_back(&node);
    return out;
  }
  const TreeNode* start = arena_tree_lookup_path(tree, folder);
  if (!start) return out;
  // Children go on the stack in reverse so that they come off in their own order: for children a,
  // b the stack holds b, a and a is popped first.
  std::vector<NodeId> stack(start->children.rbegin(), start->children.rend());
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    // An id beyond the node array is skipped, since indexing with it would read out of bounds.
    if (id >= tree.nodes.size()) continue;
    const TreeNode& node = tree.nodes[id];
    // This branch also lets submodules through, unlike the two above; build_metadata_candidates
    // drops what is not a File.
    if (node.kind != git::TreeNodeKind::Directory) out.push_back(&node);
    stack.insert(stack.end(), node.children.rbegin(), node.children.rend());
  }
  return out;
}

// A value that is not an object, a missing key and a non-string entry all give nullopt, so callers
// need no checks of their own.
std::optional<std::string> json_text(const nlohmann::json& metadata, const char* key) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Decides by the text after the last dot of the file name, ignoring ASCII case: "Maps/Town.KMAP"
// gives "kmap" and passes, while "Maps.kmap/Town" has no dot in its name and fails.
bool is_kestrine_asset_path(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The extractor and the front end know files by their names as text.
  if (!git::is_valid_utf8(name)) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  // The unsigned char parameter matters, because std::tolower is undefined for negative values;
  // bytes of multi-byte characters pass through unchanged.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return ext == "kmap" || ext == "kasset";
}

namespace {

// Returns values so that the nodes can still be used after a with_value callback has ended.
std::vector<TreeNode> copy_metadata_nodes(const ArenaTree& tree, std::string_view folder, bool recursive) {
  std::vector<TreeNode> out;
  for (const TreeNode* node : select_metadata_nodes(tree, folder, recursive)) out.push_back(*node);
  return out;
}

// The changed files of the selection, and the paths (of either tree) that
// name a node of the changes tree.
void select_changed_metadata_nodes(const ArenaTree& changes, const std::vector<TreeNode>& tree_nodes,
                                   std::string_view folder, bool recursive, std::vector<TreeNode>& changed_nodes,
                                   std::set<std::string>& changed) {
  // The changes tree's paths go into the set exactly as stored there, without slash conversion.
  changed_nodes = copy_metadata_nodes(changes, folder, recursive);
  for (const TreeNode& node : changed_nodes) changed.insert(node.path);
  for (const TreeNode& node : tree_nodes) {
    // A match found by the folded lookup is recorded in the file tree's own spelling, because
    // build_metadata_candidates later tests the picked node's path and not the spelling in the
    // changes tree.
    const std::string normal = slashed_metadata_path(node.path);
    if (arena_tree_lookup_path_folded(changes, normal)) changed.insert(normal);
  }
}

// Merges both selections and gives each asset file a key; a file for which no key can be formed is
// left out of the result.
std::vector<MetadataCandidate> build_metadata_candidates(std::vector<TreeNode> picked, std::vector<TreeNode> changed_nodes,
                                                         const std::set<std::string>& changed) {
  // On a duplicate path the file tree's node wins, so a changed node is added only when its path
  // is new.
  std::set<std::string> in_tree;
  for (const TreeNode& node : picked) in_tree.insert(node.path);
  for (TreeNode& node : changed_nodes)
    if (!in_tree.contains(node.path)) picked.push_back(std::move(node));
  std::vector<MetadataCandidate> out;
  for (const TreeNode& node : picked) {
    if (node.kind != git::TreeNodeKind::File || !is_kestrine_asset_path(node.path)) continue;
    const std::string normal = slashed_metadata_path(node.path);
    MetadataCandidate c;
    c.path = normal;
    c.absolute_path = node.absolute_path;
    // Both spellings are tested because the set mixes raw paths from the changes tree with slashed
    // paths from the file tree.
    if (changed.contains(node.path) || changed.contains(normal)) {
      // Size and mtime stand for the content of a changed file, so without both there is no key.
      // Size 120 and mtime 1700 for "A/b.kmap" give "wc:120_1700:A/b.kmap".
      if (!node.size || !node.mtime) continue;
      c.key = "wc:" + std::to_string(*node.size) + "_" + std::to_string(*node.mtime) + ":" + normal;
    } else {
      if (!node.blob_id) continue;
      // The path is not part of this key, so two files with the same blob share it.
      c.key = "blob:" + *node.blob_id;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// A null tree counts as empty. The file tree must be read first, since the changed-file step looks
// up its picked nodes.
std::vector<MetadataCandidate> collect_metadata_candidates(const ArenaTree* tree, const ArenaTree* changes,
                                                           std::string_view folder, bool recursive) {
  std::vector<TreeNode> picked = tree ? copy_metadata_nodes(*tree, folder, recursive) : std::vector<TreeNode>{};
  std::vector<TreeNode> changed_nodes;
  std::set<std::string> changed;
  if (changes) select_changed_metadata_nodes(*changes, picked, folder, recursive, changed_nodes, changed);
  return build_metadata_candidates(std::move(picked), std::move(changed_nodes), changed);
}

// With changes_only the picked list stays empty, so the candidates come from the changes tree
// alone and all get "wc:" keys.
std::vector<MetadataCandidate> collect_metadata_candidates(const GitRepoState& state, std::string_view folder,
                                                           bool recursive, bool changes_only) {
  std::vector<TreeNode> picked;
  if (!changes_only)
    state.tree.with_value([&](const ArenaTree& tree) { picked = copy_metadata_nodes(tree, folder, recursive); });
  std::vector<TreeNode> changed_nodes;
  std::set<std::string> changed;
  state.changes.with_value([&](const ChangesState& changes) {
    select_changed_metadata_nodes(changes.tree, picked, folder, recursive, changed_nodes, changed);
  });
  return build_metadata_candidates(std::move(picked), std::move(changed_nodes), changed);
}

// Returns nullopt when the metadata holds neither text, so an update that is returned has at least
// one field to write.
std::optional<MetadataUpdate> metadata_update_from(const nlohmann::json& metadata, std::string_view key,
                                                   std::string path, std::size_t target) {
  MetadataUpdate u;
  u.display_name = json_text(metadata, "actor_label");
  u.object_class = json_text(metadata, "object_class");
  if (!u.display_name && !u.object_class) return std::nullopt;
  u.path = std::move(path);
  u.target = target;
  // Relies on the prefix that build_metadata_candidates writes; changing it there without changing
  // it here would send updates to the wrong tree.
  u.changes = key.starts_with("wc:");
  return u;
}

// Returns true only if a stored value really differs afterwards. A field absent from an update
// leaves the node's value alone, and a path no longer in the tree is skipped.
bool apply_metadata_updates_to_tree(ArenaTree& tree, std::span<const MetadataUpdate> updates) {
  bool changed = false;
  for (const MetadataUpdate& u : updates) {
    TreeNode* node = arena_tree_lookup_path_mut(tree, u.path);
    if (!node) continue;
    if (u.display_name && node->display_name != u.display_name) {
      node->display_name = u.display_name;
      changed = true;
    }
    if (u.object_class && node->object_class != u.object_class) {
      node->object_class = u.object_class;
      changed = true;
    }
  }
  return changed;
}

// Splits the updates by tree and passes each tree its own group; an empty group does not touch its
// tree.
bool apply_metadata_updates(GitRepoState& state, std::span<const MetadataUpdate> updates) {
  std::vector<MetadataUpdate> for_tree, for_changes;
  for (const MetadataUpdate& u : updates) (u.changes ? for_changes : for_tree).push_back(u);
  bool changed = false;
  if (!for_tree.empty())
    changed |= state.tree.modify_if([&](ArenaTree& tree) { return apply_metadata_updates_to_tree(tree, for_tree); });
  if (!for_changes.empty())
    changed |= state.changes.modify_if(
        [&](ChangesState& changes) { return apply_metadata_updates_to_tree(changes.tree, for_changes); });
  // The front end reads both trees through the tree slice's event.
  if (changed) {
    // One event is sent even when both trees changed, and none when nothing did.
    const SliceKind tree_kind[] = {SliceKind::Tree};
    state.notify_listener(tree_kind);
  }
  return changed;
}

// Returns the indexes of the states that changed, each once and in ascending order, which follows
// from the ordered map.
std::vector<std::size_t> apply_metadata_update_batch(std::span<GitRepoState* const> states,
                                                     std::span<const MetadataUpdate> updates) {
  std::map<std::size_t, std::vector<MetadataUpdate>> by_target;
  for (const MetadataUpdate& u : updates) by_target[u.target].push_back(u);
  std::vector<std::size_t> changed;
  for (auto& [target, list] : by_target) {
    // A target that is out of range or whose state is null is skipped together with its updates.
    if (target >= states.size() || !states[target]) continue;
    if (apply_metadata_updates(*states[target], list)) changed.push_back(target);
  }
  return changed;
}

}  // namespace tw2::git_service
