#pragma once
// The body of `revert_files`: the local changes of chosen files of one
// repository thrown away, after the user confirmed. Blocks the calling task,
// including while the user decides.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tw2/git/submodule_report.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::operations {

struct RevertFilesArgs {
  std::string project_id;
  CommitSelection selection;
  std::optional<bool> skip_confirm;
  std::optional<std::string> repo;
  std::optional<bool> hide_versions;
  std::optional<std::string> window;
};

// The changed files and submodules a narrowed selection covers (all: every
// one not at or under an excluded path and, with a filter, admitted by it),
// repository-relative, in the changes tree's order; with `hide_versions` less
// the version changes the user did not see (projects::drop_hidden_version_changes).
std::vector<std::string> expand_selection_paths(const CommitSelection& selection,
                                                const git_service::ChangesState& changes, bool hide_versions);

// The Vossel revert's three lists, classified from the working copy's
// changes; fails with ConflictsInIndex at the first selected conflict. A
// folder's own entry is deleted when new and never restored (its files are).
struct RevertLists {
  std::vector<std::string> unstage, remove, restore;
  bool operator==(const RevertLists&) const = default;
};
std::expected<RevertLists, vcs::VcsError> classify_vossel_revert(
    const std::vector<VosselOperations::ChangeEntry>& entries, const std::map<std::string, std::string>& moves,
    const std::vector<std::string>& paths);

// The report of the Git revert (paths project-relative; empty for Vossel), or the error text.
std::expected<git::SubmoduleUpdateReport, std::string> revert_files_operation(const OperationEnv& env,
                                                                             const RevertFilesArgs& args);

}  // namespace tw2::operations
