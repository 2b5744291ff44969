#pragma once
// The rules a typed branch name or start point must meet, a fresh branch list
// of a Git repository, the sides a branch deletion touches, and the orders
// the flows hand paths and repository ids over in. All pure except
// `fresh_branch_list`, which runs git.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/branch_name_rules.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/projects/flows/flow_context.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::projects {

// The branch-name rules live with the Git service, whose create-branch flow
// applies them too.
using git_service::hyphenate_whitespace_runs;
using git_service::kBranchNameLabel;
using git_service::kStartPointLabel;
using git_service::validate_ref_name_field;

// Refreshes the repository's branch list in the service's state (nothing is
// published), then copies it out of the state (empty when the state holds
// none). The context's token stops the listing, also while git runs.
// Errors: the refresh's; Cancelled.
std::expected<std::vector<git::BranchInfo>, vcs::VcsError> fresh_branch_list(git_service::GitRepoService& service,
                                                                              const FlowContext& context);

struct BranchDeleteSides {
  bool local = false;   // a local branch is deleted
  bool remote = false;  // a branch on "origin" is deleted
  bool operator==(const BranchDeleteSides&) const = default;
};

namespace branch_delete_errors {
struct NoSuchBranch { std::string name; };
struct NotFullyMerged { std::string name; };
struct NotOrigin { std::string name; };
}  // namespace branch_delete_errors
using BranchDeleteError = std::variant<vcs::VcsError, branch_delete_errors::NoSuchBranch,
                                       branch_delete_errors::NotFullyMerged, branch_delete_errors::NotOrigin>;
// "There is no branch {}.", "error: the branch '{}' is not fully merged",
// "{} is on a server other than origin and cannot be deleted here.", or the
// version-control error's display text.
std::string branch_delete_error_text(const BranchDeleteError& error);

// The first branch named exactly `name`: a remote one deletes only on the
// server (and must be on "origin"); a local one also on the server when its
// upstream is "origin/<name>" and that branch is listed. Fails only with
// NoSuchBranch or NotOrigin.
std::expected<BranchDeleteSides, BranchDeleteError> branch_delete_sides(const std::vector<git::BranchInfo>& branches,
                                                                        std::string_view name);

// Path order: part by part ("/"-separated), each part by its bytes, a path
// before the paths below it; "a/b" and "a//b" are equal.
bool path_order_less(std::string_view a, std::string_view b);
bool path_order_equal(std::string_view a, std::string_view b);
// `path` equals `folder` or lies below it, part by part; "" is above everything.
bool path_at_or_under(std::string_view path, std::string_view folder);

// Stable sort in path order, duplicates (in that order's sense) removed.
std::vector<std::string> sort_dedup_paths(std::vector<std::string> paths);

// Nested ids before the root (""), more parts first, then by bytes; stable.
std::vector<std::string> sort_repo_ids_deepest_first(const std::vector<std::string>& ids);

// Project-relative ids of the nested repositories the changes tree lists as
// submodules with changes of their own (modified or untracked content).
std::vector<std::string> changed_submodule_ids(std::string_view repo_id, const git_service::ArenaTree& tree);

}  // namespace tw2::projects
