#include "tw2/commands/vcs/stash_paths.hpp"

#include <algorithm>
#include <unordered_set>

#include "tw2/projects/flows/commit_paths.hpp"

namespace tw2::commands::vcs {

std::expected<std::vector<std::string>, git_service::StashNothingReason> stash_paths_for_selection(
    const projects::CommitSelection& selection, const git_service::ChangesState& changes) {
  std::vector<std::string> files, changed;  // changed: files and submodules
  for (const auto& n : changes.tree.nodes) {
    if (n.kind == git::TreeNodeKind::File) files.push_back(n.path);
    if (n.kind == git::TreeNodeKind::File || n.kind == git::TreeNodeKind::Submodule) changed.push_back(n.path);
  }
  if (changed.empty()) return std::unexpected(git_service::StashNothingReason::NothingSaved);
  const auto normalized = projects::normalize_selected_paths(changes, selection);
  // Only candidates: a selected path that matched none has nothing to stash.
  auto covered = [&](const std::vector<std::string>& candidates) {
    auto [taken, unmatched] = projects::filter_changed_paths_by_selection(candidates, normalized);
    // A set: a stale selection of thousands of paths would otherwise be
    // searched once for every path taken.
    const std::unordered_set<std::string> missed(unmatched.begin(), unmatched.end());
    std::erase_if(taken, [&](const std::string& p) { return missed.contains(p); });
    return taken;
  };
  if (auto chosen = covered(files); !chosen.empty()) return chosen;
  return std::unexpected(covered(changed).empty() ? git_service::StashNothingReason::EmptySelection
                                                  : git_service::StashNothingReason::OnlySubmodules);
}

}  // namespace tw2::commands::vcs
