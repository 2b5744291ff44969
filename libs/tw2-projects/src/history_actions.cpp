/*
 * Works out from plain data which actions a selection of history commits allows, and which paths a
 * selection or filter covers. Timeline commits can be merged by id and cut down to nodes, and the
 * decision runs on those nodes alone, without reading a repository. The path helpers match against
 * state the caller already holds. No state is kept between calls.
 */
#include "tw2/projects/flows/history_actions.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tw2/git/text.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/path_selection.hpp"
#include "tw2/git_service/repo_path_helpers.hpp"
#include "tw2/projects/flows/commit_paths.hpp"

namespace tw2::projects {

// Moves the strings out of its own by-value list, so a caller that still needs the commits must
// pass a copy.
std::vector<HistoryNode> compact_history_nodes(std::vector<git::TimelineCommit> commits) {
  std::vector<HistoryNode> out;
  out.reserve(commits.size());
  for (auto& c : commits)
    out.push_back(HistoryNode{std::move(c.commit.id), std::move(c.commit.parents), std::move(c.commit.branch),
                              c.is_local_only, c.is_remote_only});
  return out;
}

bool any_commit_missing(const std::vector<git::TimelineCommit>& commits, const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::none_of(commits.begin(), commits.end(), [&](const git::TimelineCommit& c) { return c.commit.id == id; });
  });
}

// Adds just the commits whose id was not in the list at the start, in their given order. The
// result is the caller's own vector, not a new one.
std::vector<git::TimelineCommit>& append_missing_commits(std::vector<git::TimelineCommit>& commits,
                                                         std::vector<git::TimelineCommit> more) {
  std::unordered_set<std::string> held;
  for (const auto& c : commits) held.insert(c.commit.id);
  for (auto& c : more)
    if (!held.contains(c.commit.id)) commits.push_back(std::move(c));
  return commits;
}

HistoryActions decide_history_actions(const HistoryActionInput& input) {
  // The index and the selected set hold views, not copies, of the ids, so neither may outlive the
  // input. The set also folds repeated ids, which lets its size serve as the count of commits.
  std::unordered_map<std::string_view, const HistoryNode*> index;
  for (const auto& n : input.nodes) index[n.id] = &n;
  const std::unordered_set<std::string_view> selected(input.selected.begin(), input.selected.end());
  if (selected.empty()) return {};
  std::vector<const HistoryNode*> nodes;
  for (auto id : selected) {
    auto it = index.find(id);
    // One selected id that is not among the nodes withdraws every action, because its flags and
    // parents are unknown.
    if (it == index.end()) return {};
    nodes.push_back(it->second);
  }
  const bool any_remote_only = std::any_of(nodes.begin(), nodes.end(), [](auto* n) { return n->is_remote_only; });
  HistoryActions out;
  if (input.vossel) {
    if (any_remote_only) return {};
    out.can_undo = true;
    out.can_checkout = nodes.size() == 1 && input.current_branch && nodes[0]->branch &&
                       *nodes[0]->branch == *input.current_branch;
    return out;
  }
  if (any_remote_only) {
    // A remote-only commit can be checked out singly; together with others it allows nothing.
    // can_checkout stays true when a blocker is set, and a missing branch is reported ahead of
    // local commits.
    if (nodes.size() > 1) return {};
    out.can_checkout = true;
    if (input.no_branch)
      out.checkout_blocker = CheckoutBlocker::NoBranch;
    else if (std::any_of(input.nodes.begin(), input.nodes.end(), [](const HistoryNode& n) { return n.is_local_only; }))
      out.checkout_blocker = CheckoutBlocker::LocalCommits;
    return out;
  }
  const bool single = nodes.size() == 1 && !nodes[0]->is_local_only;
  bool chain = std::all_of(nodes.begin(), nodes.end(), [](auto* n) { return n->is_local_only; }) &&
               selected.contains(input.head_id);
  // Follows first parents down from the head while the commits are selected. With head C, then B,
  // then A, selecting C and B visits two of two and is a chain; selecting C and A stops at B with
  // one of two and is not. The visited set also ends the walk should parents form a loop.
  if (chain) {
    std::unordered_set<std::string_view> visited;
    auto it = index.find(input.head_id);
    const HistoryNode* current = it == index.end() ? nullptr : it->second;
    while (current && selected.contains(current->id) && visited.insert(current->id).second) {
      if (current->parents.empty()) break;
      auto parent = index.find(current->parents.front());
      current = parent == index.end() ? nullptr : parent->second;
    }
    chain = visited.size() == selected.size();
  }
  out.can_dissolve = chain;
  out.can_undo = !chain;
  out.can_checkout = single;
  out.checkout_blocker = single && input.no_branch ? CheckoutBlocker::NoBranch : CheckoutBlocker::None;
  return out;
}

std::vector<git_service::TreeNode> filter_changed_entries(const std::vector<git_service::TreeNode>& nodes,
                                                          std::string_view filter) {
  if (filter.empty()) return nodes;
  const std::string needle = git_service::unicode_lower(filter);
  std::vector<git_service::TreeNode> out;
  // The helper has to advance the position itself, as the loop has no other step.
  auto pos = nodes.cbegin();
  while (auto node = git_service::next_matching_changed_entry(pos, nodes.cend(), needle)) out.push_back(std::move(*node));
  return out;
}

std::vector<std::string> local_changes_in_paths(const std::vector<git::WorkingCopyEntry>& entries,
                                                const std::set<std::string>& paths) {
  using Kind = git::WorkingCopyFileStatus::Kind;
  // Both sides normalised once: a large status against the many files of
  // the commits to undo must stay one pass, not one scan of the set per entry.
  std::unordered_set<std::string> wanted;
  for (const auto& p : paths) wanted.insert(git_service::normalized_path_text(p));
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.submodule_state) continue;
    // A file whose change is fully staged, so that its worktree status is Unchanged, is left out.
    const bool changed = e.index_status.is(Kind::Untracked) ||
                         (!e.worktree_status.is(Kind::Unchanged) && !e.worktree_status.is(Kind::Ignored));
    if (changed && wanted.contains(git_service::normalized_path_text(e.path))) out.push_back(e.path);
  }
  // unique drops just neighbouring repeats, so the sort has to come first.
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>> resolve_flow_selection(
    const git_service::ChangesState& changes, const CommitSelection& selection, bool plain_paths) {
  if (plain_paths) {
    auto r = resolve_selection_paths(changes, selection, {}, SelectionMode::Flow);
    return {std::move(r.paths), std::move(r.gitmodules_paths), std::move(r.other_paths)};
  }
  const auto normalized = normalize_selected_paths(changes, selection);
  std::vector<std::string> candidates;
  for (const auto& n : changes.tree.nodes)
    if (n.parent && (n.kind == git::TreeNodeKind::File || n.kind == git::TreeNodeKind::Submodule))
      candidates.push_back(n.path);
  auto [paths, second] = filter_changed_paths_by_selection(candidates, normalized);
  // The split has to read paths before the next step moves them away.
  auto split = split_gitmodules_selection(changes, normalized, paths);
  paths = link_gitmodules_changes(changes, std::move(paths));
  return {std::move(paths), std::move(second), std::move(split.first)};
}

bool is_branch_not_merged_error(const vcs::VcsError& error) { return error.code() == "branch_not_merged"; }

}  // namespace tw2::projects
