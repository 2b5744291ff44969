#pragma once
// Branch listing and small branch and commit lookups of the Git provider.
//
// Every function blocks on git runs; call from a worker thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// One local or remote-tracking branch. Fields in serialisation order.
struct BranchInfo {
  std::string name;  // short ref name ("main", "origin/main")
  bool is_current = false;
  bool is_remote = false;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  std::optional<std::int64_t> last_commit_date;  // committer date, Unix seconds
  std::optional<std::string> last_commit_email;  // without angle brackets
  std::optional<std::string> last_commit_name;
  bool is_merged_to_current = false;
  std::optional<std::string> id;        // not filled by the git listing
  std::optional<std::string> head;      // not filled by the git listing
  std::optional<bool> out_of_sync;      // not filled by the git listing
  std::optional<std::string> worktree_path;
  bool operator==(const BranchInfo&) const = default;
};

// The `for-each-ref` format of the listing: ten tab-separated atoms.
inline constexpr std::string_view branch_listing_format =
    "%(refname:lstrip=2)\t%(objectname:short)\t%(upstream:short)\t%(upstream:track)\t%(HEAD)\t"
    "%(committerdate:unix)\t%(committeremail)\t%(committername)\t%(refname)\t%(worktreepath)";

// The records of a listing's output (lines with fewer than nine fields and
// symbolic ".../HEAD" refs skipped; `is_merged_to_current` left false).
std::vector<BranchInfo> parse_branch_listing(std::string_view text);

// (ahead, behind) from an `%(upstream:track)` text such as "[ahead 2, behind 3]":
// 0 and 0 when the text has no such bracket (e.g. "[gone]"); a missing or
// unreadable count is absent.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_upstream_track(std::string_view track);

// Local and remote-tracking branches, newest committer date first. The
// listing and the "merged into HEAD" run go concurrently, both stopped by
// `cancel` (the first overload gives them a token of their own); a failed
// merged run only leaves every merged flag false.
// Errors: the listing's classified git failure; Cancelled.
GitExpected<std::vector<BranchInfo>> list_git_branches(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir);
GitExpected<std::vector<BranchInfo>> list_git_branches(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const vcs::CancellationToken& cancel);

// The branch HEAD names, read from the git folder's HEAD file.
namespace head_reads {
struct Branch { std::string name; };
struct Detached {};
struct Undecided {};  // git must be asked
}  // namespace head_reads
using HeadRead = std::variant<head_reads::Branch, head_reads::Detached, head_reads::Undecided>;

// Undecided when GIT_DIR, GIT_WORK_TREE or GIT_COMMON_DIR is set, the git
// folder cannot be read, refs are stored as reftable, or HEAD holds another
// form; Detached for a 40- or 64-digit hexadecimal id; the branch for
// "ref: refs/heads/<name>" with a well-formed name. Never starts git.
HeadRead read_head_branch_direct(const std::filesystem::path& work_dir);

// HEAD's commit and, when a branch is checked out, its short name, from the
// git folder's files alone (the branch's loose ref, else packed-refs): what
// `rev-parse HEAD --symbolic-full-name HEAD` tells, without a process.
// Nothing whenever read_head_branch_direct is Undecided or the branch has no
// readable id (an unborn branch too): git must be asked.
struct HeadFromFiles {
  std::string commit;
  std::optional<std::string> branch;
};
std::optional<HeadFromFiles> read_head_commit_direct(const std::filesystem::path& work_dir);

// The current branch: read directly when possible, else the refs/heads/
// name of `symbolic-ref --quiet HEAD` (own token; the full ref, as a short
// name can be ambiguous). Nothing when HEAD is detached or the name cannot
// be learned (any failed git run, git itself missing included).
std::optional<std::string> read_current_branch(const GitRunnerHandles& handles,
                                               const std::filesystem::path& work_dir);

// The commit id of `revision` (`rev-parse --verify --end-of-options
// <revision>^{commit}`, own token), so a tag gives its commit. Errors: the
// classified git failure; Internal for an option-like revision.
GitExpected<std::string> resolve_commit(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                        std::string_view revision);

struct FirstParentMerge {
  std::string commit;
  std::string first_parent;
  std::string second_parent;
  bool operator==(const FirstParentMerge&) const = default;
};

// The first three words of a `%H %P` line, or nothing with fewer.
std::optional<FirstParentMerge> parse_merge_parents_line(std::string_view line);

// Merges on the first-parent line of `revision`, newest first. Never fails:
// any failure (and an option-like revision) gives an empty list.
std::vector<FirstParentMerge> first_parent_merges(const GitRunnerHandles& handles,
                                                  const std::filesystem::path& work_dir, std::string_view revision);

}  // namespace tw2::git
