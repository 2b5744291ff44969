#pragma once
// Small queries and steps the repository-service actions run around their
// main git command: upstreams, ranges, unmerged paths, locked files, LFS
// prefetch, the fast-forward of a branch that is only behind, and the state
// files of an interrupted rebase.
//
// Revision texts that begin with "-" are refused (Internal) before git runs;
// the others follow "--end-of-options", so git never reads them as options.
// Every function blocks; call from a worker thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/unmerged.hpp"

namespace tw2::git {

// `rev-parse --symbolic-full-name <branch>@{upstream}`, trimmed (such as
// "refs/remotes/origin/main"); nothing when git fails or prints nothing.
std::optional<std::string> branch_upstream_ref(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                               std::string_view branch);

// Whether `rev-parse --verify --quiet --end-of-options <revision>` succeeds.
bool git_rev_parse_verify(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                          std::string_view revision);

// `remote get-url <name>`, trimmed; nothing on any failure or an empty answer.
std::optional<std::string> git_remote_get_url(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              std::string_view name);

// As run_git_capture_stdout, for a query that writes nothing (config reads,
// rev-parse, symbolic-ref, log, for-each-ref): it neither waits for nor holds
// the repository lock, so it runs beside a status or a write.
GitExpected<std::string> run_git_query_stdout(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              std::vector<std::string> args);

// `rev-parse --git-dir` run in `dir` beside any other run, its answer read as
// bytes (an absolute answer may hold folder names that are not UTF-8) and
// taken against `dir` when relative. Errors: the classified failure.
GitExpected<std::filesystem::path> query_git_dir(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// The id of the empty tree in the repository's object format (SHA-1 or
// SHA-256); none when git cannot say.
std::optional<std::string> empty_tree_id(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// Git's standard output for `args`, untrimmed. Errors: the classified failure.
GitExpected<std::string> run_git_capture_stdout(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                std::vector<std::string> args);

// The ids `rev-list <range>` prints, in order. Errors: classified failure.
GitExpected<std::vector<std::string>> list_commits_in_range(const GitRunnerHandles& handles,
                                                            const std::filesystem::path& dir, std::string_view range);

// `rev-list --count <range>`; 0 when git fails or prints no number.
std::uint32_t count_commits(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                            std::string_view range);

// The unmerged entries of `status --porcelain=v2 -z`, in git's order.
// Errors: the classified failure.
GitExpected<std::vector<UnmergedEntry>> list_conflicted_files(const GitRunnerHandles& handles,
                                                              const std::filesystem::path& dir);

// Their paths; empty when there are none or the run fails.
std::vector<std::string> list_unmerged_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir);

struct LockedFileRecord {
  std::string path;
  bool locked = false;
  bool operator==(const LockedFileRecord&) const = default;
};

// For each listed path (relative to `dir`) that is a regular file: a file
// without any write permission is reported unlocked (git replaces files, it
// does not write into them) and keeps its mode; a writable-looking file that
// access(W_OK) refuses is reported locked; every other file, and paths that do
// not exist, are not reported. Nothing is opened or changed.
std::vector<LockedFileRecord> find_locked_files(const std::filesystem::path& dir, std::span<const std::string> paths);

// Fetches the LFS content of `paths` at `revision`, reporting to and
// cancelled through `progress`; does nothing for an empty list. Its failure
// is dropped: the content is fetched again on checkout.
void prefetch_lfs_for_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                            std::string_view revision, std::span<const std::string> paths,
                            const ProgressRelay& progress = ProgressRelay{});

// `diff --name-only -z <range>`: the changed paths as they are (bytes that are
// no UTF-8 included), in git's order.
// Errors: the classified failure; Internal for an option-like range.
GitExpected<std::vector<std::string>> list_changed_paths(const GitRunnerHandles& handles,
                                                         const std::filesystem::path& dir, std::string_view range);

// (ahead, behind) of `branch` against `upstream` from `rev-list --left-right
// --count <branch>...<upstream>`; nothing on any failure.
std::optional<std::pair<std::uint32_t, std::uint32_t>> count_ahead_behind(const GitRunnerHandles& handles,
                                                                          const std::filesystem::path& dir,
                                                                          std::string_view branch,
                                                                          std::string_view upstream);

// Moves refs/heads/<branch> to `upstream` when that is a fast-forward and the
// branch is not checked out in a worktree, with the reflog message
// "checkout: fast-forward to <upstream>". Errors: Internal "<branch> cannot be
// fast-forwarded to <upstream>", Internal "<branch> is checked out at <path>",
// or the classified failure of the listing or the ref update.
GitExpected<void> fast_forward_branch(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                      std::string_view branch, std::string_view upstream);

// The trimmed, non-empty content of rebase-merge/orig-head, else of
// rebase-apply/orig-head, in the repository's git folder; else nothing.
std::optional<std::string> read_rebase_orig_head(const std::filesystem::path& dir);

}  // namespace tw2::git
