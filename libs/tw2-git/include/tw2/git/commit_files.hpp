#pragma once
// Which files commits changed: one commit's raw diff against its first
// parent, the record the front end shows for a changed file, and the combined,
// cached list of one or more commits.
//
// Every function that runs git blocks; call from a worker thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/history_types.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The entries of `diff-tree --raw -z` output in order: a ':' header, then one
// path (two, old first, for renames and copies), each ended by NUL; records
// that do not fit are skipped. Line counts are 0. Pure.
std::vector<CommitFileChange> parse_diff_tree_raw(std::string_view output);
// Where the `-z` raw records at the start of `output` end (the line counts
// of "--raw --numstat -z" follow them). Pure.
std::size_t raw_records_end_z(std::string_view output);

// `diff-tree --raw -M --root --no-commit-id --diff-merges=first-parent
// --ignore-submodules=none -r --end-of-options <commit> --` (own token).
// Errors: the classified git failure; Internal for an option-like id.
GitExpected<std::vector<CommitFileChange>> diff_tree_commit_files(const GitRunnerHandles& handles,
                                                                  const std::filesystem::path& work_dir,
                                                                  std::string_view commit);

// "modified", "added", "deleted", "renamed", "copied".
std::string_view change_status_text(CommitFileChange::Status status);

// "ver:<id>|<path with / separators>"; nothing for an all-zero id.
std::optional<std::string> version_thumbnail_key(std::string_view object_id, std::string_view path);

// One changed file as the front end shows it.
struct ChangedFileEntry {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool is_binary = false;
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  bool is_sparse = false;
  bool is_submodule = false;
  std::optional<std::string> old_commit;  // submodule pointers only
  std::optional<std::string> new_commit;
  bool operator==(const ChangedFileEntry&) const = default;
};

// A submodule entry keeps its pointers and no key or counts; any other takes
// `content_key` and the counts.
ChangedFileEntry to_changed_file_entry(CommitFileChange change, std::optional<std::string> content_key,
                                       std::optional<std::string> display_name,
                                       std::optional<std::string> object_class, std::uint32_t additions,
                                       std::uint32_t deletions);

// What the metadata cache knows of a version: (display name, object class).
struct VersionLabels {
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
};
// One batch lookup per commit: content keys -> the labels of those it knows.
using MetadataLookup = std::function<std::map<std::string, VersionLabels>(const std::vector<std::string>& keys)>;

enum class RepositoryKind : std::uint8_t { Git, Vossel };

// A Vossel revision's changed files (against its parent; every file as
// added for a first revision), or the back end's error text.
using RevisionChanges =
    std::function<std::expected<std::vector<CommitFileChange>, std::string>(const std::string& revision)>;

// The files the commits changed together, keyed by path: the first commit
// that changed a path gives its entry (Git commits are taken newest first,
// Vossel revisions in the given order); a submodule's entry spans the oldest
// old pointer to the newest new one. Vossel changes come from
// `revision_changes` (handles and folder unused) and have no line counts.
// Cached process-wide by (repository key, commit list), 8 entries;
// concurrent callers with the same pair compute it once. Errors: the display
// text of the first failed diff or listing.
std::expected<std::vector<ChangedFileEntry>, std::string> load_commit_files(
    RepositoryKind kind, const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
    std::string_view repo_key, const std::vector<std::string>& commit_ids, const MetadataLookup& metadata,
    const RevisionChanges& revision_changes = {});
// How many (repository, commits) pairs are being computed or awaited now.
std::size_t commit_files_key_lock_count();

}  // namespace tw2::git
