/*
 * Derives path sets from the changes state and writes that state as JSON.
 */
#include "tw2/git_service/changes_state.hpp"

namespace tw2::git_service {

// Directories and nodes without a parent are left out, so the root is never listed.
std::set<std::string> changes_listed_paths(const ChangesState& changes) {
  std::set<std::string> out;
  for (const TreeNode& node : changes.tree.nodes)
    if (node.parent && node.kind != git::TreeNodeKind::Directory) out.insert(node.path);
  return out;
}

// "a/b/c.txt" gives "", "a" and "a/b", where "" is the root. With no paths the result is empty and
// lacks even the root.
std::set<std::string> ancestor_folders(const std::set<std::string>& paths) {
  std::set<std::string> out;
  for (std::string_view path : paths) {
    out.insert("");
    // A folder entry ("nested/", an untracked repository) is not its own ancestor.
    while (path.ends_with('/')) path.remove_suffix(1);
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      out.emplace(path.substr(0, slash));
  }
  return out;
}

// A missing branch is written as null. The changed folders and the renames are not part of the
// output.
void to_json(nlohmann::json& out, const ChangesState& changes) {
  out = {{"tree", changes.tree},
         {"branch", changes.branch ? nlohmann::json(*changes.branch) : nlohmann::json()},
         {"isDetached", changes.is_detached},
         {"isMerging", changes.is_merging},
         {"isRebasing", changes.is_rebasing},
         {"stagedPaths", changes.staged_paths}};
}

}  // namespace tw2::git_service
