#pragma once
// Submodule declarations of .gitmodules and the small submodule helpers the
// operation bodies rely on: commands for git's "submodule" runs, recorded and
// indexed submodule commits, activity, heads, ancestry, sparse settings and
// path checks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/submodule_queries.hpp"

namespace tw2::git {

// The entries of `git config -z --get-regexp ^submodule\.` output, in order of
// each name's first occurrence; names without a path are left out.
std::vector<GitmodulesEntry> parse_gitmodules_entries(std::string_view text);

// The refs a submodule's default branch is looked for under, from its
// declared branch: "refs/remotes/origin/<branch>"; none for no branch, an
// empty one or "." (the superproject's branch).
std::vector<std::string> default_branch_candidates(const std::optional<std::string>& branch);

// How many trailing components of `relative` do not exist below `base`.
std::uint32_t count_missing_path_components(const std::filesystem::path& base, const std::filesystem::path& relative);

// One downloaded submodule found by the recursive listing.
struct DownloadedSubmoduleRow {
  std::filesystem::path path;  // relative to the listing's root
  std::uint32_t depth = 0;
  GitmodulesEntry entry;
};

// One step of the recursive listing of downloaded submodules, not yet run.
// run() lists the submodules of root/prefix whose folder (inside that
// repository; other paths are skipped with a warning) holds a ".git" entry
// and a non-empty HEAD, appends a row for each and runs a step one level
// deeper for each of them, down to depth 7; a cut submodule with a
// ".gitmodules" gets one warning. A failed git run (a malformed or
// unreadable ".gitmodules" at any level) is the result, classified; the rows
// appended before it stay in `out`.
class DownloadedSubmodulesStep {
 public:
  DownloadedSubmodulesStep(GitRunnerHandles handles, std::filesystem::path root, std::filesystem::path prefix,
                           std::uint32_t depth, std::vector<DownloadedSubmoduleRow>& out)
      : handles_(std::move(handles)), root_(std::move(root)), prefix_(std::move(prefix)), depth_(depth), out_(out) {}
  GitExpected<void> run();

 private:
  GitRunnerHandles handles_;
  std::filesystem::path root_;
  std::filesystem::path prefix_;
  std::uint32_t depth_;
  std::vector<DownloadedSubmoduleRow>& out_;
};

std::unique_ptr<DownloadedSubmodulesStep> start_downloaded_submodules_listing(
    const GitRunnerHandles& handles, const std::filesystem::path& root, const std::filesystem::path& prefix,
    std::uint32_t depth, std::vector<DownloadedSubmoduleRow>& out);

// A command for git's "submodule" runs: MSYS=noglob (appended to an inherited
// value) and the pathspec switches removed, or with `literal` set
// GIT_LITERAL_PATHSPECS=1.
GitCommand new_submodule_command(const GitRunnerHandles& handles, const std::filesystem::path& dir, bool literal);

// The checkout of a submodule at the parent's recorded commit, LFS pointers
// left in place:
// -c advice.sparseIndexExpanded=false -c advice.detachedHead=false submodule
// update --init --force --checkout -- <pathspec>. URLs from repository content
// are restricted to the file, git, http(s) and ssh transports.
GitCommand submodule_update_checkout_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                             std::string_view pathspec);

// Adds git's protection for URLs that come from repository content: only the
// file, git, http, https and ssh transports (an "ext::" URL runs nothing).
GitCommand restrict_untrusted_transports(GitCommand command);

// make_sparse (sparse.hpp) with the relay's cancellation.
GitExpected<void> init_cone_sparse_checkout(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                            const ProgressRelay& context);

// The pattern file's own lines (cone files hold "/*", "!/*/", "/a/" ...), for
// the path filters that match against it; SparseState has git's listing.
using SparseMode = SparseKind;
struct SparseSettings {
  std::vector<std::string> patterns;
  SparseMode mode = SparseMode::None;
};
// The sparse-checkout state of the working copy at `dir`.
GitExpected<SparseSettings> read_sparse_settings(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// Consecutive slices covering `paths`, each path costing its length plus 3; a
// slice ends before a path that would bring it above 8000 (unless empty).
std::vector<std::span<const std::string>> batch_paths_for_args(std::span<const std::string> paths);

// The lines of an LFS file listing that are in `present`, in order.
std::vector<std::string> present_lfs_paths(std::string_view listing, const std::unordered_set<std::string>& present);

// Older names of the readers in gitmodules.hpp.
inline std::vector<GitmodulesEntry> read_submodule_declarations(const GitRunnerHandles& handles,
                                                                const std::filesystem::path& dir,
                                                                const std::optional<std::string>& revision) {
  return read_gitmodules(handles, dir, revision);
}
// Every gitlink at `revision` when `paths` is empty.
inline GitExpected<std::vector<RecordedPointer>> read_recorded_submodule_commits(
    const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view revision,
    std::span<const std::string> paths) {
  return paths.empty() ? list_all_recorded_gitlinks(handles, dir, revision)
                       : list_recorded_gitlinks(handles, dir, revision, paths);
}
using IndexSubmoduleCommits = IndexGitlinks;
inline GitExpected<IndexGitlinks> read_index_submodule_commits(const GitRunnerHandles& handles,
                                                               const std::filesystem::path& dir,
                                                               std::span<const std::string> paths) {
  return read_index_gitlinks(handles, dir, paths);
}

// Older names of the queries in submodule_queries.hpp.
inline bool submodule_is_active(const GitRunnerHandles& handles, const std::filesystem::path& superproject,
                                const GitmodulesEntry& entry) {
  return is_submodule_active(handles, superproject, entry.name);
}
inline std::optional<std::string> read_submodule_head(const GitRunnerHandles& handles,
                                                      const std::filesystem::path& dir) {
  return read_head_commit(handles, dir);
}
inline GitExpected<bool> is_ancestor_commit(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                            std::string_view ancestor, std::string_view descendant) {
  return is_ancestor(handles, dir, ancestor, descendant);
}

// The move decision of a submodule checked out at `current`, whose recorded
// commit changes from `previous` to `target` (codes as SubmoduleMoveKind):
// AtTarget when it is there already, whatever `dirty` says; else
// LocalChanges when `dirty`; else Move when it still sits at `previous` or
// `reaches_target` (the target descends from it); else LocalCommits.
enum class SubmoduleMoveKind : std::uint8_t { LocalChanges = 0, LocalCommits = 1, AtTarget = 2, Move = 3 };
SubmoduleMoveKind decide_submodule_move_kind(std::string_view current, std::string_view previous,
                                          std::string_view target, bool dirty, bool reaches_target);

// At least one component, all plain names, and no ':' once '\' become '/'.
bool is_safe_relative_path(std::string_view path);

// Takes away what a failed "add submodule" created: `folder` with everything
// below it, then up to `created_levels - 1` of its parents (the levels the
// add created above it), innermost first, stopping at the first that is not
// empty. Failures are logged; never fails.
void remove_failed_add_leftovers(const std::filesystem::path& folder, std::uint32_t created_levels);

}  // namespace tw2::git
