/*
 * Turns a selection of paths into the concrete list an operation works on, and converts paths to
 * be relative to a nested repository. A filtered "all" selection becomes an explicit list, and
 * further steps then add or remove submodule entries using the state recorded in the tree. Paths
 * are compared by whole components, with helpers shared with the rest of the service.
 */
#include "tw2/git_service/path_selection.hpp"

#include <algorithm>
#include <filesystem>

#include "tw2/git/text.hpp"
#include "tw2/git_service/repo_path_helpers.hpp"
#include "tw2/git_service/submodule_checks.hpp"

namespace tw2::git_service {
namespace {

// Empty and "." components are dropped, so "./a//b/" yields a and b.
std::vector<std::string_view> selection_parts(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view part : git::split(path, '/'))
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

bool names_whole_repository(std::string_view path) { return selection_parts(path).empty(); }

}  // namespace

// Only mode All with a non-empty filter is rewritten; other selections come back unchanged. In
// mode All, `paths` lists exclusions, while in the result it lists the files to take.
PathSelection resolve_filtered_selection(const PathSelection& selection, const ArenaTree& tree) {
  if (selection.mode != PathSelection::Mode::All || !selection.filter || selection.filter->empty()) return selection;
  PathSelection out;
  out.mode = PathSelection::Mode::Paths;
  // Lowered once here because node_matches_search expects a lower-case text.
  const std::string needle = unicode_lower(*selection.filter);
  auto pos = tree.nodes.cbegin();
  // Each call returns a copy of the node and moves `pos` past it, so moving the path out below
  // does not alter the tree.
  while (auto node = next_matching_changed_entry(pos, tree.nodes.cend(), needle)) {
    if (node->kind != git::TreeNodeKind::File && node->kind != git::TreeNodeKind::Submodule) continue;
    if (path_not_excluded(selection.paths, node->path)) out.paths.push_back(std::move(node->path));
  }
  return out;
}

// Keeps .gitmodules and the submodules being added or removed together: picking one of them brings
// in all the others. If "libs/a" is new and selected, ".gitmodules" is added, and so is each other
// added or removed submodule.
std::vector<std::string> complete_gitmodules_selection(const ArenaTree& tree, std::vector<std::string> paths) {
  const TreeNode* gitmodules = arena_tree_lookup_path(tree, ".gitmodules");
  if (gitmodules == nullptr || gitmodules->kind != git::TreeNodeKind::File) return paths;
  std::vector<std::string> moving;
  for (const TreeNode& node : tree.nodes)
    if (node.kind == git::TreeNodeKind::Submodule && node.submodule && node.submodule->added_or_removed)
      moving.push_back(node.path);
  if (moving.empty()) return paths;
  // Captures `paths` by reference, so it also sees entries appended below and no path is added
  // twice.
  auto listed = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  if (!listed(".gitmodules") && std::none_of(moving.begin(), moving.end(), listed)) return paths;
  if (!listed(".gitmodules")) paths.push_back(".gitmodules");
  for (const std::string& p : moving)
    if (!listed(p)) paths.push_back(p);
  return paths;
}

// Removes submodule pointer changes that the user did not name, directly or through a parent
// folder. Conflicted, added, removed and behind submodules stay in the list.
std::vector<std::string> drop_unselected_submodule_pointers(const PathSelection& selection, const ArenaTree& tree,
                                                            std::vector<std::string> expanded, bool apply) {
  if (!apply) return expanded;
  // An entry such as "." would cover every path and make each submodule look named, so entries
  // without real components are left out.
  std::vector<std::string> explicit_paths;
  if (selection.mode == PathSelection::Mode::Paths)
    for (const std::string& p : selection.paths)
      if (!names_whole_repository(p)) explicit_paths.push_back(p);
  std::erase_if(expanded, [&](const std::string& path) {
    const TreeNode* node = arena_tree_lookup_path(tree, path);
    if (node == nullptr || node->kind != git::TreeNodeKind::Submodule || node->status == NodeStatus::Conflicted)
      return false;
    // Without submodule details the node's status has to tell a moved pointer from an added or
    // deleted submodule.
    const bool pointer_change = node->submodule
                                    ? !node->submodule->added_or_removed
                                    : node->status != NodeStatus::Added && node->status != NodeStatus::Deleted;
    if (!pointer_change || submodule_is_behind(*node)) return false;
    // Here the helper's true means that no explicit path covers this one, so the entry is erased.
    return path_not_excluded(explicit_paths, path);
  });
  return expanded;
}

// With prefix "sub/lib", "sub/lib/src/a.cpp" becomes "src/a.cpp". The prefix itself is an error,
// since nothing would remain after it.
std::expected<std::string, std::string> repo_relative_path(const std::optional<std::string>& prefix,
                                                           std::string_view path) {
  if (!prefix) return std::string(path);
  const std::filesystem::path p{std::string(path)};
  // Rooted paths and paths with "." or ".." components are refused, because a plain component
  // comparison cannot tell where they lead.
  bool normal = !p.has_root_path();
  for (const auto& part : p)
    if (part == "." || part == "..") normal = false;
  const auto prefix_parts = selection_parts(*prefix), path_parts = selection_parts(path);
  // The size test has to come first: std::equal reads as many path components as the prefix has.
  if (normal && path_parts.size() > prefix_parts.size() &&
      std::equal(prefix_parts.begin(), prefix_parts.end(), path_parts.begin())) {
    std::string rest;
    for (std::size_t i = prefix_parts.size(); i < path_parts.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += path_parts[i];
    }
    return git::utf8_lossy(rest);
  }
  // The message names just the last component of the prefix, "lib" for "sub/lib".
  const auto slash = prefix->rfind('/');
  const std::string last = slash == std::string::npos ? *prefix : prefix->substr(slash + 1);
  return std::unexpected(std::string(path) + " is not inside " + last);
}

std::optional<std::string> repo_relative_path_or_none(const std::optional<std::string>& prefix, std::string_view path) {
  auto r = repo_relative_path(prefix, path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A path gets an entry only if it is in the tree and has something to show; a submodule always
// qualifies, because its flag is information in itself.
std::map<std::string, PathDisplayMetadata> path_display_metadata(const ArenaTree& tree,
                                                                 const std::vector<std::string>& paths) {
  std::map<std::string, PathDisplayMetadata> out;
  for (const std::string& path : paths) {
    const TreeNode* node = arena_tree_lookup_path(tree, path);
    if (node == nullptr) continue;
    const bool submodule = node->kind == git::TreeNodeKind::Submodule;
    if (!submodule && !node->thumbnail_key && !node->object_class && !node->display_name) continue;
    out[path] = PathDisplayMetadata{node->thumbnail_key, node->object_class, node->display_name, submodule};
  }
  return out;
}

}  // namespace tw2::git_service
