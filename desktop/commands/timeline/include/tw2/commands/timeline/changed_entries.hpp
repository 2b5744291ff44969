#pragma once
// The rules the changed-file, tree and commit-file commands share: which tree
// nodes are listed as changes, cached labels, the name filter, the sort
// orders, the page rule, repository prefixes, folders made relative to a
// nested repository, the folder aggregation of the trees and the commit-file
// page with its summary. Pure, except where a function names the provider or
// the repository state it reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/records/view_fields.hpp"
#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::timeline {

// Repository prefixes are joined by the one shared rule.
using tw2::vcs::join_with_slash;
// The last "/"-separated part (the whole text without "/").
std::string last_path_part(std::string_view text);

// Folders, links and conflicted entries are never listed; files always;
// submodules when added or removed, or behind or diverged from the record.
bool is_listed_change(const git_service::TreeNode& node);

// Fills display name and object class of the nodes that have neither, from
// the metadata stored for their thumbnail keys; one provider read. A null
// provider or a failed read changes nothing.
void apply_cached_labels(file_metadata::MetadataProvider* provider, std::vector<git_service::TreeNode>& nodes);

// Stable sort by "modified", "location", "size" or (any other) the name;
// descending only for "desc".
void sort_tree_nodes(std::vector<git_service::TreeNode>& nodes, const std::optional<std::string>& field,
                     const std::optional<std::string>& direction);

// [start, end) of the page over n elements; the sum saturates.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t n, std::optional<std::uint64_t> offset,
                                                std::optional<std::uint64_t> limit);

// `folder` relative to the repository at `prefix`; "{folder} is not inside
// {last part of prefix}" for a folder outside it, absolute or with "..".
std::expected<std::string, std::string> folder_in_repository(std::string_view prefix, std::string_view folder);

// One changed path with its status text.
struct ChangePair {
  std::string path;
  std::string status;
};
struct FolderAggregation {
  std::vector<FolderSummary> folders;  // by path, bytewise
  std::set<std::string> files;         // paths directly in the folder
};
// The immediate subfolders of `folder` that hold changes, with per-status
// counts (largest first), and the changed files directly in it.
FolderAggregation aggregate_change_folders(const std::vector<ChangePair>& pairs, std::string_view folder);

struct CommitFilesQuery {
  std::optional<std::string> filter, sort_field, sort_direction;
  std::optional<std::uint64_t> offset, limit;
};
// Filter (on the file name, display name, object class), stable sort
// ("location", "status", else name), page, sparse marking of the page,
// prefixes, and the summary over all entries.
nlohmann::ordered_json page_commit_files(const TimelineEnv& env, const operations::RepoHandle& repo,
                                         std::vector<git::ChangedFileEntry> entries, const CommitFilesQuery& query);

// Sets is_sparse of each entry from the repository's sparse patterns (Git,
// when active) or view filter (Vossel, when it loads); nothing otherwise.
void mark_sparse_entries(const TimelineEnv& env, const operations::RepoHandle& repo,
                         std::vector<git::ChangedFileEntry>& entries);

}  // namespace tw2::commands::timeline
