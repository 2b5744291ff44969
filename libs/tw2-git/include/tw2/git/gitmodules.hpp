#pragma once
// What a repository says about its submodules: the declarations of
// .gitmodules (at a revision or in the working tree), the commits it records
// for submodule paths (gitlinks, mode 160000, in a tree or in the index), the
// dirty state of those paths, differences between two sets of pointers, and
// the declared submodules with their state flags.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"

namespace tw2::git {

// One submodule declared in .gitmodules.
struct GitmodulesEntry {
  std::string name;
  std::string path;  // never empty in a returned entry
  std::optional<std::string> url;
  std::optional<std::string> branch;
  bool operator==(const GitmodulesEntry&) const = default;
};

// (path, commit) of one gitlink.
using RecordedPointer = std::pair<std::string, std::string>;

// Equal bytes, or else equal components one by one ("a//b" and "a/b/"), a
// backslash read as "/": callers that must tell "a\b" from "a/b" try bytes first.
bool paths_equal(std::string_view a, std::string_view b);

// `git config <source_a> <source_b> -z --get-regexp ^submodule\.` parsed;
// exit code 1 (nothing declared) is an empty list.
GitExpected<std::vector<GitmodulesEntry>> run_gitmodules_config_query(const GitRunnerHandles& handles,
                                                                      const std::filesystem::path& dir,
                                                                      std::string_view source_a,
                                                                      std::string_view source_b);

// The working tree's .gitmodules; no git run when it is not a regular file.
GitExpected<std::vector<GitmodulesEntry>> read_worktree_gitmodules(const GitRunnerHandles& handles,
                                                                   const std::filesystem::path& dir);

// The declarations at `revision`; an empty list when it has no .gitmodules
// or is an unborn HEAD. Errors: the classified failure of the tree listing or
// of the read.
GitExpected<std::vector<GitmodulesEntry>> read_gitmodules_at(const GitRunnerHandles& handles,
                                                             const std::filesystem::path& dir,
                                                             std::string_view revision);

// The declarations at `revision` (its blob ".gitmodules"), or in the working
// tree. Never fails: a failure logs "gitmodules: could not read .gitmodules"
// and gives an empty list.
std::vector<GitmodulesEntry> read_gitmodules(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                             const std::optional<std::string>& revision);

// The gitlinks among `paths` at `revision` (literal pathspecs); an empty path
// list is an empty result without a git run.
GitExpected<std::vector<RecordedPointer>> list_recorded_gitlinks(const GitRunnerHandles& handles,
                                                                 const std::filesystem::path& dir,
                                                                 std::string_view revision,
                                                                 std::span<const std::string> paths);
// Every gitlink of `revision`'s tree.
GitExpected<std::vector<RecordedPointer>> list_all_recorded_gitlinks(const GitRunnerHandles& handles,
                                                                     const std::filesystem::path& dir,
                                                                     std::string_view revision);

// The index's gitlinks among `paths`: stage 0 pointers, and the paths whose
// gitlink is only in conflict stages (each once).
struct IndexGitlinks {
  std::vector<RecordedPointer> recorded;
  std::vector<std::string> conflicted;
  bool operator==(const IndexGitlinks&) const = default;
};
GitExpected<IndexGitlinks> read_index_gitlinks(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                               std::span<const std::string> paths);

// The status entries of `paths` (tracked only, submodules looked into), by
// path; unchanged paths have none.
GitExpected<std::map<std::string, WorkingCopyEntry>> status_of_submodule_paths(const GitRunnerHandles& handles,
                                                                               const std::filesystem::path& dir,
                                                                               std::span<const std::string> paths);

struct SubmodulePointerChange {
  enum class Kind : std::uint8_t { Modified, Added, Removed };
  Kind kind = Kind::Modified;
  std::string path;
  std::optional<std::string> old_commit;  // absent for Added
  std::string new_commit;                 // empty for Removed
  bool operator==(const SubmodulePointerChange&) const = default;
};
// The new side's changes in its order (Modified, Added), then the removals in
// the old side's order. Paths compare with paths_equal.
std::vector<SubmodulePointerChange> diff_submodule_pointers(std::span<const RecordedPointer> old_pointers,
                                                            std::span<const RecordedPointer> new_pointers);
// The paths of the Modified changes, in order.
std::vector<std::string> moved_submodule_paths(std::span<const SubmodulePointerChange> changes);
// Every entry's path of `first`, then of `second`; duplicates kept.
std::vector<std::string> collect_gitmodules_paths(std::span<const GitmodulesEntry> first,
                                                  const std::vector<GitmodulesEntry>* second = nullptr);
// Paths of a NUL-separated raw diff whose old and new modes are both 160000.
std::vector<std::string> parse_raw_diff_gitlink_paths(std::string_view output);

// True when `path` is a safe relative path naming a folder inside `dir`
// (resolved, links followed). A path that does not exist yet counts.
bool gitmodules_path_inside_repository(std::string_view path, const std::filesystem::path& dir);
// The entries whose path passes gitmodules_path_inside_repository; others are
// dropped with "submodules: skipped a .gitmodules entry whose path is not a
// folder inside the repository" (fields `repo` and `path`).
std::vector<GitmodulesEntry> gitmodules_entries_inside_repository(std::vector<GitmodulesEntry> entries,
                                                                  const std::filesystem::path& dir);

// The values of `config -z --get-regexp` records "submodule.<name>.active",
// a line feed and the value, by name (trimmed; a later record wins). A record
// without a line feed or for another key is skipped.
std::map<std::string, std::string> parse_submodule_active_flags(std::string_view records);

// A declared submodule with its state.
struct SubmoduleStateRow {
  GitmodulesEntry entry;
  bool initialized = false;
  bool sparse = false;
  bool active = true;
  std::optional<std::string> recorded;  // the index's commit for its path
  bool operator==(const SubmoduleStateRow&) const = default;
};
// The working tree's declarations with their state (folders probed four at a
// time). Errors: the .gitmodules read and the index listing.
GitExpected<std::vector<SubmoduleStateRow>> list_submodules_with_state(const GitRunnerHandles& handles,
                                                                       const std::filesystem::path& dir);

}  // namespace tw2::git

namespace tw2::git {

// One submodule of the project-wide tree: the repository that declares it,
// its row, its project-relative path and nesting depth.
struct SubmoduleTreeRow {
  std::filesystem::path repo_dir;
  SubmoduleStateRow row;
  std::string display_path;
  std::uint32_t depth = 0;
};

// Appends every submodule `repo_dir` declares, descending into initialised
// ones down to depth 6 (deeper ones are listed, not entered, with the warning
// "submodule tree: not listing the submodules of a submodule nested this
// deep"). Errors: a failed listing.
GitExpected<void> list_submodule_tree(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                      std::string_view display_prefix, std::uint32_t depth,
                                      std::vector<SubmoduleTreeRow>& rows);

}  // namespace tw2::git
