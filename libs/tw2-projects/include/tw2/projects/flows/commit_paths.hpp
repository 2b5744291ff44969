#pragma once
// Turning a user's selection in one Git repository into the exact
// repository-relative paths to commit, using the repository's changes view:
// folders expand to the changed files below them, paths take the view's own
// form, submodule pointers stay out of an ordinary selection and, when
// versions are taken, the pointers of submodules committed in the same run
// are added. Pure; no failure.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/path_selection.hpp"
#include "tw2/projects/commit_selection.hpp"

namespace tw2::projects {

// Plain: an ordinary commit. TakeVersions: parents record the new commits of
// their submodules. Flow: as plain, the committed set only drops paths.
enum class SelectionMode { Plain = 0, TakeVersions = 1, Flow = 2 };

struct NormalizedSelection {
  bool all = false;                // everything except `paths`
  std::vector<std::string> paths;  // selected, or excluded when `all`
  bool operator==(const NormalizedSelection&) const = default;
};

struct SelectionResolution {
  std::vector<std::string> paths;              // to commit
  std::vector<std::string> gitmodules_paths;   // of them, those a submodule registration change concerns
  std::vector<std::string> other_paths;        // the rest, when that split applies
  bool operator==(const SelectionResolution&) const = default;
};

// A filtered "all" as the path selection of the changed files and
// submodules the filter admits and no excluded path covers; any other
// selection unchanged. Run first: the later steps never see the filter, and
// reverting or stashing what the user had filtered out of view would act on
// changes they never saw.
CommitSelection resolve_selection_filter(const git_service::ChangesState& changes, const CommitSelection& selection);

// Selected paths in the view's own form (the first node whose path is equal
// part by part); paths the view does not hold pass unchanged.
NormalizedSelection normalize_selected_paths(const git_service::ChangesState& changes,
                                             const CommitSelection& selection);

// The candidates at or under a selected path (all: not at or under an
// excluded one), in candidate order; then, for a path selection, the selected
// paths that matched no candidate (passed on so git still sees them), which
// are also the second list.
std::pair<std::vector<std::string>, std::vector<std::string>> filter_changed_paths_by_selection(
    const std::vector<std::string>& candidates, const NormalizedSelection& selection);

// For a path selection that covers a changed ".gitmodules": the result paths
// the registration change concerns (".gitmodules" and added or removed
// submodules) and the others. Otherwise two empty lists.
std::pair<std::vector<std::string>, std::vector<std::string>> split_gitmodules_selection(
    const git_service::ChangesState& changes, const NormalizedSelection& selection,
    const std::vector<std::string>& paths);

// `committed`: submodule paths of this repository whose submodules get a
// commit in the same run (empty for one repository).
SelectionResolution resolve_selection_paths(const git_service::ChangesState& changes,
                                            const CommitSelection& selection, const std::set<std::string>& committed,
                                            SelectionMode mode);

// Submodule predicates of a changes view. A pointer change: the submodule's
// checked-out commit differs from the recorded one, or it was added or removed.
bool submodule_entry_has_pointer_change(const git_service::TreeNode& node);
// Not conflicted, a submodule, and its current commit is a new one to record.
bool submodule_entry_records_new_commit(const git_service::TreeNode& node);
// Its path is in `committed` and it records a new commit.
bool submodule_entry_in_commit_set(const std::set<std::string>& committed, const git_service::TreeNode& node);
// Submodule entries, not conflicted, without a pointer change to commit.
std::set<std::string> untakeable_submodule_paths(const git_service::ChangesState& changes);

// When the list names a changed ".gitmodules" or a submodule whose
// registration changed, the missing ones of those are appended.
std::vector<std::string> link_gitmodules_changes(const git_service::ChangesState& changes,
                                                 std::vector<std::string> paths);

// With `hide_versions`, `paths` without the submodule version changes that
// the changes view keeps hidden and that no chosen path other than the
// repository root is at or above; the user never saw them, and throwing a
// submodule's new commit away cannot be undone. Unchanged otherwise.
std::vector<std::string> drop_hidden_version_changes(const git_service::ChangesState& changes,
                                                     const CommitSelection& selection,
                                                     std::vector<std::string> paths, bool hide_versions);

}  // namespace tw2::projects
