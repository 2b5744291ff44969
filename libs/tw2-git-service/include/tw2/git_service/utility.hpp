#pragma once
// Small routines of the repository service: git-directory probes, the
// restore action's temporary names and error texts, a list joiner for
// messages, and lookups over repositories and tree nodes. Synchronous,
// stateless, silent.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// A merge, cherry-pick, revert or rebase is under way (its marker file or folder exists).
bool git_operation_markers_present(const std::filesystem::path& work_tree);
// The trimmed "orig-head" of "rebase-merge", else of "rebase-apply"; empty ones skipped.
std::optional<std::string> read_rebase_orig_head(const std::filesystem::path& work_tree);

// ".tw2-restore-<uuid>.tmp" beside `target`; a new name on every call.
std::filesystem::path restore_temp_path(const std::filesystem::path& target);
// Internal "Cannot restore: file is locked by another application: {}" for
// the error codes 5, 13 and 32; else Internal "restore: replace {}: {}".
vcs::VcsError restore_replace_error(std::string_view target, const std::error_code& error);

// "", "x", "x and y", "x, y and z".
std::string join_names_with_and(const std::vector<std::string>& names);

// The first repository (in map order) whose root equals a path, or, with
// `include_nested`, lies below one of the paths.
std::shared_ptr<GitRepoService> find_repository_for_paths(
    const std::map<std::string, std::shared_ptr<GitRepoService>>& repositories,
    const std::vector<std::filesystem::path>& paths, bool include_nested);

std::vector<std::string> file_node_paths(const std::vector<TreeNode>& nodes);
bool is_file_node_under(const TreeNode& node, std::string_view folder);
std::optional<std::string> first_path_with_name_prefix(const std::vector<std::filesystem::path>& paths,
                                                       std::string_view prefix);

struct SubmodulePointerRecord {
  std::string path;
  std::optional<std::string> old_commit;
  std::optional<std::string> new_commit;
};
// (path, old commit, new commit) when both commits are known.
std::optional<std::tuple<std::string, std::string, std::string>> submodule_pointer_change(
    const SubmodulePointerRecord& record);

// A changes state holding only the root node, nothing else set.
ChangesState empty_changes_state();

}  // namespace tw2::git_service
