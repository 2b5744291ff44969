/*
 * Turns a user's selection of files and folders into the exact paths that a commit or a related
 * step takes. A selection is first put into the tree's own spelling, then matched against changed
 * files and submodules, and finally adjusted for submodule pointers, which follow stricter rules
 * than files. Matching uses part keys in hash sets, so one path is tested by looking up its
 * folders. Changes to ".gitmodules" and to submodule registrations are treated as belonging
 * together. The functions keep no state between calls and read the changes without altering them.
 */
#include "tw2/projects/flows/commit_paths.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "tw2/git/gitmodules.hpp"
#include "tw2/projects/flows/branch_rules.hpp"

namespace tw2::projects {

namespace {
using git_service::ChangesState;
using git_service::NodeStatus;
using git_service::TreeNode;

constexpr std::string_view kGitmodules = ".gitmodules";

bool under_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_at_or_under(path, f); });
}

// The parts of `path` joined by "/", empty parts dropped: `path_at_or_under`
// holds exactly when the folder's key is the path's key or one of its
// prefixes ending at a part boundary. With `as_git_path`, also "\" as "/" and
// "." parts dropped, so that equal keys mean `paths_equal`.
std::string part_key(std::string_view path, bool as_git_path = false) {
  // "/src//a/" gives "src/a" in both modes; ".\src\a" gives "src/a" only with `as_git_path`. "/"
  // gives the empty key, which stands for the root.
  std::string key;
  std::size_t pos = 0;
  auto separator = [&](char c) { return c == '/' || (as_git_path && c == '\\'); };
  while (pos < path.size()) {
    while (pos < path.size() && separator(path[pos])) ++pos;
    std::size_t end = pos;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && !(as_git_path && part == ".")) {
      if (!key.empty()) key += '/';
      key += part;
    }
    pos = end;
  }
  return key;
}

// Together with std::equal_to<>, the transparent hash allows lookups by string_view, so testing
// each prefix of a path builds no temporary string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// Calls `f` on the key of the root (""), of every folder above `key` and of
// `key` itself, until `f` answers true.
template <class F>
bool any_prefix_key(std::string_view key, F&& f) {
  // For "a/b/c" the calls are "", "a", "a/b" and "a/b/c". An empty key is covered by this first
  // call, hence the test at the end.
  if (f(std::string_view{})) return true;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (key[i] == '/' && f(key.substr(0, i))) return true;
  return !key.empty() && f(key);
}

// Hash lookups instead of comparing every candidate with every selected path:
// a selection of many thousand files stays linear.
bool covered_by(const KeySet& folders, std::string_view path) {
  return any_prefix_key(part_key(path), [&](std::string_view k) { return folders.contains(k); });
}

KeySet keys_of(const std::vector<std::string>& paths) {
  KeySet out;
  for (const auto& p : paths) out.insert(part_key(p));
  return out;
}

bool under_any_in_set(std::string_view path, const std::set<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_at_or_under(path, f); });
}

bool is_candidate(const TreeNode& node) {
  return node.kind == git::TreeNodeKind::File || node.kind == git::TreeNodeKind::Submodule;
}

// The node without a parent is the root and is no candidate; folders are left out as well, since
// only files and submodules can be taken.
std::vector<std::string> candidate_paths(const ChangesState& changes) {
  std::vector<std::string> out;
  for (const auto& node : changes.tree.nodes)
    if (node.parent && is_candidate(node)) out.push_back(node.path);
  return out;
}

bool is_registration_change(const TreeNode& node) {
  return node.kind == git::TreeNodeKind::Submodule && node.submodule && node.submodule->added_or_removed;
}

// Finds the file's node whatever its status; a caller that needs a real change must check the
// status itself.
const TreeNode* changed_gitmodules(const ChangesState& changes) {
  const auto* node = git_service::arena_tree_lookup_path(changes.tree, kGitmodules);
  return node && node->kind == git::TreeNodeKind::File ? node : nullptr;
}

// In All mode the paths are the exclusions, in Paths mode the choices, so they must not be read
// without the mode.
git_service::PathSelection path_selection_of(const CommitSelection& selection) {
  if (const auto* all = std::get_if<SelectionAll>(&selection))
    return {git_service::PathSelection::Mode::All, all->excluded, all->filter};
  return {git_service::PathSelection::Mode::Paths, std::get<SelectionPaths>(selection).paths, std::nullopt};
}
}  // namespace

// Only an All selection can change here. If resolving its filter yields a list of paths, that list
// replaces it; otherwise the selection is returned as it came, filter included.
CommitSelection resolve_selection_filter(const ChangesState& changes, const CommitSelection& selection) {
  if (!std::holds_alternative<SelectionAll>(selection)) return selection;
  auto resolved = git_service::resolve_filtered_selection(path_selection_of(selection), changes.tree);
  if (resolved.mode == git_service::PathSelection::Mode::Paths) return SelectionPaths{std::move(resolved.paths)};
  return selection;
}

bool submodule_entry_has_pointer_change(const TreeNode& node) {
  if (node.kind != git::TreeNodeKind::Submodule || !node.submodule) return false;
  const auto& info = *node.submodule;
  // Without a known head the two ids are not compared. An added or removed submodule counts here
  // even when it has no new commits.
  return info.new_commits || info.added_or_removed || (info.head && info.recorded != info.head);
}

// Narrower than the pointer test above: conflicted entries are refused, and an addition or removal
// alone is not enough.
bool submodule_entry_records_new_commit(const TreeNode& node) {
  if (node.kind != git::TreeNodeKind::Submodule || node.status == NodeStatus::Conflicted || !node.submodule)
    return false;
  const auto& info = *node.submodule;
  return info.new_commits || (info.head && info.recorded != info.head);
}

bool submodule_entry_in_commit_set(const std::set<std::string>& committed, const TreeNode& node) {
  return committed.contains(node.path) && submodule_entry_records_new_commit(node);
}

// These submodules are listed as changed, yet their pointer is the same, for instance when only
// files inside them were edited. The parent repository has nothing to record for them.
std::set<std::string> untakeable_submodule_paths(const ChangesState& changes) {
  std::set<std::string> out;
  for (const auto& node : changes.tree.nodes)
    if (node.kind == git::TreeNodeKind::Submodule && node.status != NodeStatus::Conflicted &&
        !submodule_entry_has_pointer_change(node))
      out.insert(node.path);
  return out;
}

NormalizedSelection normalize_selected_paths(const ChangesState& changes, const CommitSelection& selection) {
  if (const auto* all = std::get_if<SelectionAll>(&selection)) return {true, all->excluded};
  const auto& selected = std::get<SelectionPaths>(selection).paths;
  NormalizedSelection out{false, {}};
  out.paths.reserve(selected.size());
  // Built on the first path that misses the exact index: the first node (in
  // id order) for each form that `paths_equal` treats as one path. The root
  // is among them: "." kept as it is would reach git as the whole tree and
  // commit the submodule pointers that the root's form leaves out.
  std::unordered_map<std::string, const std::string*, KeyHash, std::equal_to<>> by_key;
  for (const auto& path : selected) {
    // An exact hit keeps its text, and so does everything when the tree has no index to check
    // against.
    if (changes.tree.path_index.empty() || changes.tree.path_index.contains(path)) {
      out.paths.push_back(path);
      continue;
    }
    // try_emplace keeps the first node for a key. The map points into `changes`, which must
    // outlive the loop.
    if (by_key.empty())
      for (const auto& n : changes.tree.nodes) by_key.try_emplace(part_key(n.path, true), &n.path);
    auto equal = by_key.find(part_key(path, true));
    // "./src/a" becomes "src/a" when the tree has that node; a path unknown to the tree passes
    // through as given, so that it can later be reported as unmatched.
    out.paths.push_back(equal == by_key.end() ? path : *equal->second);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> filter_changed_paths_by_selection(
    const std::vector<std::string>& candidates, const NormalizedSelection& selection) {
  std::vector<std::string> taken, unmatched;
  const KeySet selected = keys_of(selection.paths);
  // In this mode the paths are exclusions: whatever they cover is dropped, and nothing can be
  // unmatched.
  if (selection.all) {
    for (const auto& c : candidates)
      if (!covered_by(selected, c)) taken.push_back(c);
    return {std::move(taken), {}};
  }
  for (const auto& c : candidates)
    if (covered_by(selected, c)) taken.push_back(c);
  // A selected path matches when it is a candidate or a folder above one.
  KeySet at_or_above_candidates;
  for (const auto& c : candidates)
    any_prefix_key(part_key(c), [&](std::string_view k) {
      at_or_above_candidates.emplace(k);
      // Answering false keeps the walk going, so every folder above the candidate is recorded and
      // not just the root.
      return false;
    });
  KeySet seen;
  for (const auto& s : selection.paths)
    if (!at_or_above_candidates.contains(part_key(s)) && seen.insert(s).second) unmatched.push_back(s);
  // Unmatched paths are also taken, after the matches. Candidates "src/a", "src/b" and "doc/c"
  // with the selection "src", "x" give "src/a", "src/b", "x", with "x" unmatched.
  for (const auto& s : unmatched) taken.push_back(s);
  return {std::move(taken), std::move(unmatched)};
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_gitmodules_selection(
    const ChangesState& changes, const NormalizedSelection& selection, const std::vector<std::string>& paths) {
  // Two empty lists mean that no split applies, not that there are no paths; callers must still
  // use the full list.
  if (selection.all || !changed_gitmodules(changes) || !under_any(kGitmodules, selection.paths)) return {};
  std::vector<std::string> concerned, others;
  for (const auto& p : paths) {
    const auto* node = git_service::arena_tree_lookup_path(changes.tree, p);
    // A path goes with ".gitmodules" if it is that file or a submodule being added or removed; all
    // the rest are independent of it.
    if (git::paths_equal(p, kGitmodules) || (node && is_registration_change(*node)))
      concerned.push_back(p);
    else
      others.push_back(p);
  }
  return {std::move(concerned), std::move(others)};
}

SelectionResolution resolve_selection_paths(const ChangesState& changes, const CommitSelection& selection,
                                            const std::set<std::string>& committed, SelectionMode mode) {
  const auto untakeable = untakeable_submodule_paths(changes);
  const auto normalized = normalize_selected_paths(changes, selection);
  auto [paths, unmatched] = filter_changed_paths_by_selection(candidate_paths(changes), normalized);
  // Between them the two tests remove every submodule that is not in conflict, with or without a
  // pointer change. Conflicted ones stay, as do files.
  std::erase_if(paths, [&](const std::string& p) {
    if (untakeable.contains(p)) return true;
    const auto* node = git_service::arena_tree_lookup_path(changes.tree, p);
    return node && node->kind == git::TreeNodeKind::Submodule && node->status != NodeStatus::Conflicted &&
           submodule_entry_has_pointer_change(*node);
  });
  if (mode == SelectionMode::TakeVersions) {
    // Versions come back from the whole tree and not from the selection: a submodule qualifies by
    // being in `committed` with a new commit to record.
    std::vector<std::string> taken;
    for (const auto& node : changes.tree.nodes)
      if (node.kind == git::TreeNodeKind::Submodule && node.status != NodeStatus::Conflicted &&
          submodule_entry_has_pointer_change(node) && submodule_entry_in_commit_set(committed, node))
        taken.push_back(node.path);
    std::stable_sort(taken.begin(), taken.end());
    // Guards against naming a path twice, should the selection already hold it.
    std::unordered_set<std::string> present(paths.begin(), paths.end());
    for (auto& p : taken)
      if (present.insert(p).second) paths.push_back(std::move(p));
  } else if (mode == SelectionMode::Flow) {
    // Whatever lies at or under an already committed path is dropped: with "libs/x" committed,
    // "libs/x/a" goes and "libs/xy" stays.
    std::erase_if(paths, [&](const std::string& p) { return under_any_in_set(p, committed); });
  }
  SelectionResolution out;
  // Must run after the mode's adjustments, so that both lists divide the final paths, and before
  // `paths` is moved out.
  auto [concerned, others] = split_gitmodules_selection(changes, normalized, paths);
  out.paths = std::move(paths);
  out.gitmodules_paths = std::move(concerned);
  out.other_paths = std::move(others);
  return out;
}

// Committing ".gitmodules" without the matching submodule entries, or the reverse, would leave the
// two disagreeing. So if one member of the group is named, all are added: with "libs/x" and
// "libs/y" newly registered, "libs/x" alone becomes "libs/x", ".gitmodules", "libs/y".
std::vector<std::string> link_gitmodules_changes(const ChangesState& changes, std::vector<std::string> paths) {
  const auto* gitmodules = changed_gitmodules(changes);
  if (!gitmodules || gitmodules->status == NodeStatus::Unchanged) return paths;
  std::vector<std::string> linked{std::string(kGitmodules)};
  for (const auto& node : changes.tree.nodes)
    if (is_registration_change(node)) linked.push_back(node.path);
  // Only ".gitmodules" itself is in the group, so its edit concerns no registration and nothing is
  // tied to it.
  if (linked.size() == 1) return paths;
  auto named = [&](const std::string& l) {
    // Compares whole paths, so a folder above a member does not name it. `paths` is captured by
    // reference and therefore includes what the last loop appends.
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return git::paths_equal(p, l); });
  };
  if (!std::any_of(linked.begin(), linked.end(), named)) return paths;
  for (const auto& l : linked)
    if (!named(l)) paths.push_back(l);
  return paths;
}

std::vector<std::string> drop_hidden_version_changes(const ChangesState& changes, const CommitSelection& selection,
                                                     std::vector<std::string> paths, bool hide_versions) {
  // The selection goes along with its mode, exclusions and filter, because the resolved paths
  // alone no longer show how they were chosen.
  return git_service::drop_unselected_submodule_pointers(path_selection_of(selection), changes.tree, std::move(paths),
                                                         hide_versions);
}

}  // namespace tw2::projects
