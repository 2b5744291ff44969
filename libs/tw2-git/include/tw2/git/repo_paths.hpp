#pragma once
// Small path and folder rules of the provider that run no git: reducing the
// ignored-files listing to top-level entries and filtering it against a
// sparse selection, comparing places, summing up a submodule row, the key of
// a repository's common git folder, and reading attributes from a tree.

#include <expected>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw2::git {

// The NUL-separated entries of `ls-files -z --others --ignored --directory`
// sorted by bytes, each dropped when it lies inside (by components) the
// entry kept just before it.
std::vector<std::string> top_level_ignored_entries(std::string_view output);

// The entries (in order) that have a last component, are neither inside nor
// around any kept sparse folder ("/" trimmed from its ends), and lie inside
// no excluded folder. Components are compared, not characters.
std::vector<std::string> ignored_outside_sparse(std::vector<std::string> entries,
                                                const std::vector<std::string>& sparse_folders,
                                                const std::vector<std::string>& excluded_folders);

// Both paths canonicalise and are equal; false when either cannot.
bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

namespace submodule_conditions {
struct DetachedAtCommit { bool operator==(const DetachedAtCommit&) const = default; };
struct DetachedSparse { bool operator==(const DetachedSparse&) const = default; };
struct AttachedToBranch { bool operator==(const AttachedToBranch&) const = default; };
struct NotInitialized { bool operator==(const NotInitialized&) const = default; };
struct CommitUnreadable {
  std::string message = "Its current commit cannot be read";
  bool operator==(const CommitUnreadable&) const = default;
};
}  // namespace submodule_conditions
using SubmoduleRowCondition =
    std::variant<submodule_conditions::DetachedAtCommit, submodule_conditions::DetachedSparse,
                 submodule_conditions::AttachedToBranch, submodule_conditions::NotInitialized,
                 submodule_conditions::CommitUnreadable>;

SubmoduleRowCondition submodule_row_condition(bool initialized, bool detached, bool sparse,
                                              const std::optional<std::string>& current_commit,
                                              const std::optional<std::string>& head_branch);

// (the common git folder, canonical when possible; `suffix`): one key for all
// worktrees of a repository.
std::pair<std::filesystem::path, std::string> common_git_dir_with_suffix(const std::filesystem::path& work_dir,
                                                                         std::string_view suffix);

// When the place of submodule `name`'s repository in the superproject's
// modules folder (submodule_modules_dir) holds a folder without "HEAD", renames it
// to the first free "<last>.leftover", "<last>.leftover-2", ... beside it, so
// that the submodule's repository can be made there. Does nothing when there
// is no such folder or it is a repository. Errors: the failed rename, and a
// HEAD or leftover name that cannot be looked at (nothing is moved then).
std::expected<void, std::error_code> move_aside_non_repository(const std::filesystem::path& superproject,
                                                              std::string_view name);

// {"-c", "attr.tree=<tree-ish>"} to put before the subcommand; empty without one.
std::vector<std::string> format_attr_tree_parameter(const std::optional<std::string>& tree_ish);

}  // namespace tw2::git
