#pragma once
// Resolving one conflicted path of an interrupted merge, rebase, cherry-pick
// or revert: keep our side, their side, or mark it resolved (optionally with
// edited content). Three cases a plain checkout would get wrong are handled:
// during a rebase git's sides are swapped; a conflicted submodule gets the
// chosen commit in the index and its checkout moved (never over local work);
// the top-level ".gitattributes" is always union-merged. Each resolution
// returns the path's three stage ids so the conflict can be rebuilt later.
//
// Files are written only at paths that are plain relative paths inside the
// repository once links are resolved, and never inside ".git".
// Blocks on git runs; call from a worker thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/git/unmerged.hpp"

namespace tw2::git {

// The stage 1, 2 and 3 object ids a conflicted path had.
struct ResolvedBlobs {
  std::optional<std::string> base_oid;
  std::optional<std::string> ours_oid;
  std::optional<std::string> theirs_oid;
  bool operator==(const ResolvedBlobs&) const = default;
};

struct ConflictResolution {
  enum class Kind : std::uint8_t { Ours, Theirs, Resolved };
  Kind kind = Kind::Resolved;
  std::optional<std::string> content;  // Resolved only: the file's new content
};

// One unmerged index entry.
struct UnmergedIndexEntry {
  std::string mode;
  std::string oid;
  int stage = 0;
  std::string path;
  bool operator==(const UnmergedIndexEntry&) const = default;
};


// The conflicted paths (`status --porcelain=v2 -z`). Errors: classified failure.
GitExpected<std::vector<UnmergedEntry>> list_conflicts(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& dir);

// A "rebase-merge" or "rebase-apply" folder in the git directory. Errors:
// those of query_git_dir; a side taken without knowing would be the wrong one.
GitExpected<bool> rebase_in_progress(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// The absolute place to write `path` of `dir`'s working tree, or Internal when
// it is not a plain relative path, names ".git", or leads out of the
// repository or into a ".git" through a link.
GitExpected<std::filesystem::path> safe_worktree_target(const std::filesystem::path& dir, std::string_view path);

// Writes `bytes` over `target` (a place `safe_worktree_target` gave) through a
// temporary file beside it, keeping its permission bits; a failed write
// ("io") leaves the file as it was. A link there is refused ("io"): writing
// through it would change the file it names, or make one wherever it leads,
// and leave the link as it was.
GitExpected<void> write_worktree_file(const std::filesystem::path& target, std::string_view bytes);

// Internal unless `path` is one plain relative path (no ".", "..", root,
// line break or empty component): a pathspec such as "." would reach every
// conflicted path at once. A ':' is allowed: the runs use literal pathspecs. Every path operation below checks it first.
GitExpected<void> require_single_path(std::string_view path);

// Internal when the index lists an entry beneath `path`: a folder's pathspec
// reaches every file under it, so taking a side would discard their unstaged
// edits and marking it resolved would stage them.
GitExpected<void> require_nothing_indexed_beneath(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                  std::string_view path);

// A submodule folder (it has ".git"), or a gitlink in the index.
GitExpected<bool> is_submodule_path(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                    std::string_view path);

// Every unmerged index entry of `path` (`ls-files -u -z`, literal pathspec):
// records whose stage is not 1 to 3 or that do not parse are skipped. Paths
// are kept as git writes them, UTF-8 or not.
GitExpected<std::vector<UnmergedIndexEntry>> read_unmerged_gitlinks(const GitRunnerHandles& handles,
                                                                    const std::filesystem::path& dir,
                                                                    std::string_view path);

// The path's unmerged entries when one of them is a gitlink; else nothing.
GitExpected<std::optional<std::vector<UnmergedIndexEntry>>> unmerged_gitlink_entries(
    const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view path);

// The stage ids of `ls-files --stage` output lines. Pure.
ResolvedBlobs parse_stage_blobs(std::string_view output);

// `content`, an edit the conflict editor hands back as UTF-8, in the encoding
// of the file at `target` it replaces. A file saved in UTF-16 with its mark is
// shown to the editor as text; written as UTF-8 every byte of it would change,
// and a path git keeps in UTF-16 could no longer be added. Any other file, or
// none, takes `content` as it is.
std::string in_encoding_of(const std::filesystem::path& target, std::string content);

// Errors: classified git failures; Io; Internal for a path refused above;
// NothingToDo for a manual resolution of a submodule, for a side of a tracked path
// without conflict stages, and for ".gitattributes" without them.
GitExpected<ResolvedBlobs> resolve_conflict_path(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                 std::string_view path, const ConflictResolution& resolution);

// `checkout <--ours|--theirs> -- <path>`, literal.
GitExpected<void> checkout_conflict_side(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                         std::string_view side_flag, std::string_view path);
// `rm --cached --sparse -q -- <path>`, literal.
GitExpected<void> remove_path_from_index(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                         std::string_view path);
// `update-index --cacheinfo 160000 <oid> <path>`.
GitExpected<void> set_gitlink_in_index(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                       std::string_view oid, std::string_view path);
// `add -- <path>`, literal.
GitExpected<void> add_path(const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view path);
// `text` in the form git checks `path` out in: stored as a blob, then read
// back through the path's checkout filters (line ends, encoding, filter).
// Text made from index sides is in the stored form, which a path checked out
// with CRLF or in UTF-16 does not share.
GitExpected<std::string> checkout_form_of(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                          std::string_view path, std::string text);
// Writes blob `oid` with the checkout filters applied over the working file,
// through a temporary file in the same folder renamed into place; a regular
// file replaced keeps its permissions (its executable bit). Where no file
// stands, the new one is executable when the index holds `oid` at `path` as
// an executable file.
GitExpected<void> restore_filtered_blob(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                        std::string_view path, std::string_view oid);

// True when the submodule at `sub` has a HEAD commit that no branch, remote
// ref or tag (nor `commit`, when the submodule has it) contains.
GitExpected<bool> submodule_has_local_only_commits(const GitRunnerHandles& handles, const std::filesystem::path& sub,
                                                   const std::optional<std::string>& commit);

// Sets the gitlink to `oid` and moves a checked-out submodule there with the
// same move a pull makes (LFS content, branch put back, nested submodules
// following), unless it holds local-only commits or local changes: then only
// the index moves and the path is listed as skipped with that reason.
GitExpected<SubmoduleUpdateReport> move_submodule_to_side(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& dir, std::string_view path,
                                                        std::string_view oid);

// The submodule conflict for `git_side_stage` (2 or 3, already swapped for a
// rebase). Nothing when the chosen side is not a gitlink (the caller falls
// back to the plain-file path); a deleted side removes the path from the index.
GitExpected<std::optional<SubmoduleUpdateReport>> resolve_submodule_conflict(
    const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view path,
    const std::vector<UnmergedIndexEntry>& entries, int git_side_stage);

}  // namespace tw2::git
