/*
 * Gathers what a caller needs to know before paths are excluded, without changing the disk or the
 * rules. It reads the current sparse state, protected folders, pending changes and the loaded
 * tree, then samples the disk for files the tree does not know.
 */
#include "tw2/vossel_service/view_filter_preflight.hpp"

#include <filesystem>

#include "tw2/vcs/repo_paths.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"

namespace tw2::vossel_service {

ViewFilterExclusionPreflight preflight_view_filter_exclusion(const VosselService& service,
                                                             const std::vector<std::string>& paths) {
  const VosselState& state = service.state();
  ViewFilterExclusionPreflight out;
  out.state = vossel_sparse_state(service.root());

  const std::vector<std::filesystem::path> as_paths(paths.begin(), paths.end());
  for (const auto& p : vcs::protected_project_folder_paths(vcs::SparseActionKind::MakeSparse, as_paths))
    out.protected_paths.push_back(p.generic_string());

  const std::vector<std::string> changed = changed_file_paths(state);
  out.pending_changes = pending_changes_in_paths(service.root(), paths, changed, state.stopped_exclusion_paths());
  // Without a loaded tree nothing can be said about which paths hold files, so the list stays
  // empty instead of naming them all.
  if (state.tree_loaded()) out.empty_paths = paths_holding_no_files(state, paths);

  out.names_file.assign(paths.size(), false);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string_view wanted = paths[i];
    while (!wanted.empty() && wanted.back() == '/') wanted.remove_suffix(1);
    // A path the tree does not hold (an empty slot holds none) names a file
    // when it has a final name.
    out.names_file[i] = !wanted.empty() && wanted.size() == paths[i].size();
    state.tree.with_value([&](const ArenaTree& tree) {
      for (const git_service::TreeNode& n : tree.nodes)
        if (n.path == wanted) {
          // The tree overrides the guess from the spelling: "Art/" starts as false and "Art" as
          // true, but both become false if the tree has "Art" as a directory.
          out.names_file[i] = n.kind != git::TreeNodeKind::Directory;
          break;
        }
    });
  }

  const std::set<std::string> known = known_file_set(state);
  // The sample is shared by all paths, so the limit bounds the total and early paths can use it
  // up.
  for (const std::string& p : paths)
    if (!p.empty()) collect_ignored_files(service.root(), p, known, kIgnoredSampleLimit, out.ignored_sample);
  return out;
}

}  // namespace tw2::vossel_service
