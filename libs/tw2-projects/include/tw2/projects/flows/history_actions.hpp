#pragma once
// Which timeline actions (dissolve, undo, checkout) a selection of commits
// allows, the helpers that make sure every selected commit was looked at,
// and the changed-entry helpers the commands and flows share. Pure: no
// locks, no input or output, no failure.

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tw2/git/history.hpp"
#include "tw2/git/status.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/projects/commit_selection.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::projects {

struct HistoryNode {
  std::string id;
  std::vector<std::string> parents;  // the first is the first parent
  std::optional<std::string> branch;
  bool is_local_only = false;
  bool is_remote_only = false;
  bool operator==(const HistoryNode&) const = default;
};

enum class CheckoutBlocker { None, LocalCommits, NoBranch };

struct HistoryActions {
  bool can_dissolve = false;
  bool can_undo = false;
  bool can_checkout = false;
  CheckoutBlocker checkout_blocker = CheckoutBlocker::None;
  bool operator==(const HistoryActions&) const = default;
};

struct HistoryActionInput {
  std::optional<std::string> current_branch;  // Vossel: the working copy's branch
  std::vector<HistoryNode> nodes;
  std::string head_id;  // Git: HEAD's full id
  std::vector<std::string> selected;
  bool vossel = false;
  bool no_branch = false;  // Git: HEAD is detached
};

std::vector<HistoryNode> compact_history_nodes(std::vector<git::TimelineCommit> commits);
// True when an id of `ids` names none of `commits`; false for no ids.
bool any_commit_missing(const std::vector<git::TimelineCommit>& commits, const std::vector<std::string>& ids);
// Appends the commits of `more` whose id `commits` did not hold before.
std::vector<git::TimelineCommit>& append_missing_commits(std::vector<git::TimelineCommit>& commits,
                                                         std::vector<git::TimelineCommit> more);
HistoryActions decide_history_actions(const HistoryActionInput& input);

// Copies of the nodes whose name, display name or object class contains
// `filter` without regard to (Unicode) case; all of them for an empty filter.
std::vector<git_service::TreeNode> filter_changed_entries(const std::vector<git_service::TreeNode>& nodes,
                                                          std::string_view filter);

// The paths of `paths` with local changes in `entries` (untracked, or a
// working-tree change; submodule entries and staged-only changes never
// count), compared with "\" read as "/"; sorted by bytes, no duplicates.
std::vector<std::string> local_changes_in_paths(const std::vector<git::WorkingCopyEntry>& entries,
                                                const std::set<std::string>& paths);

// Plain-paths mode: the selection as the commit-first step resolves it.
// Otherwise (revert): every changed file and submodule the selection covers,
// the selected paths nothing matched, and the registration split; the
// submodules a changed ".gitmodules" concerns are linked in.
std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>> resolve_flow_selection(
    const git_service::ChangesState& changes, const CommitSelection& selection, bool plain_paths);

bool is_branch_not_merged_error(const vcs::VcsError& error);

}  // namespace tw2::projects
