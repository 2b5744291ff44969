#pragma once
// Fixed rules that pick entries out of the parsed working-copy status or out
// of git's text output. Pure (holds_git_dir and untracked_nested_repositories
// look at the disk); each keeps its input's order.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/status.hpp"
#include "tw2/git_service/sparse_marking.hpp"

namespace tw2::git_service {

// A staged modification, addition, rename or copy (not a deletion) at or below
// one of `selected` (component-wise; an empty selection takes everything).
bool staged_in_selection(const git::WorkingCopyEntry& entry, const std::vector<std::string>& selected);
std::vector<std::string> partly_staged_paths(const std::vector<git::WorkingCopyEntry>& entries);
bool holds_git_dir(const std::filesystem::path& work_dir, std::string_view path);
std::vector<std::string> untracked_nested_repositories(const std::filesystem::path& work_dir,
                                                       const std::vector<git::WorkingCopyEntry>& entries);
// The paths of the "160000 " (submodule link) records of NUL-separated ls-tree output.
std::vector<std::string> gitlink_paths(std::string_view ls_tree_output);
// The target of a remote's HEAD in "%(refname) %(symref:short)" for-each-ref output.
std::optional<std::string> remote_head_target(std::string_view for_each_ref_output);
std::vector<std::string> nonempty_trimmed_lines(std::string_view output);
std::vector<std::string> exclude_pathspecs(const std::vector<std::string>& paths);
std::vector<std::pair<std::string, bool>> sparse_excluded_paths(const std::vector<std::pair<std::string, bool>>& paths,
                                                                const SparseMatcher& matcher);
std::vector<std::string> normalised_paths(const std::vector<std::string>& paths);

}  // namespace tw2::git_service
