/*
 * Answers single questions about a repository, mostly by running one git command and parsing its
 * output, and in a few places by looking at files directly. Revision, branch and remote names go
 * through refuse_option_text before they join an argument list, whereas the two general runners
 * pass their arguments on as given. Failures surface in two ways: functions returning GitExpected
 * hand back an error, while the others fold it into an empty optional, false, zero or an empty
 * list. Most functions only read; fast_forward_branch moves a ref, and prefetch_lfs_for_paths
 * starts an LFS fetch.
 */
#include "tw2/git/service_queries.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Keeps the lock mode that new_git_command sets and returns the error without a class; callers
// that pass the error on attach one themselves.
GitExpected<GitOutput> run_args(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                std::vector<std::string> args) {
  GitCommand command = new_git_command(handles, dir);
  command.args = std::move(args);
  return run_git_command(std::move(command), vcs::CancellationToken());
}

// A range that begins with "-" would reach git as an option ("-x..y" is read
// whole); the end-of-options marker covers the rest.
GitExpected<void> refuse_option_range(std::string_view range) {
  return refuse_option_text(range, "revision range");
}

}  // namespace

// For "main" git is asked for main@{upstream} and answers with a full ref such as
// refs/remotes/origin/main. A branch without an upstream makes git fail, which gives the same
// empty result as any other failure.
std::optional<std::string> branch_upstream_ref(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                               std::string_view branch) {
  // Without --verify, rev-parse echoes an end-of-options marker back; the
  // refusal above keeps the name from being read as an option instead.
  if (!refuse_option_text(branch, "branch name")) return std::nullopt;
  auto out = run_args(handles, dir,
                      {"rev-parse", "--symbolic-full-name", std::string(branch) + "@{upstream}"});
  if (!out) return std::nullopt;
  const std::string_view name = trim(out->stdout_text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// False covers a refused name, an unknown revision and a git run that failed for another reason;
// callers cannot tell these apart.
bool git_rev_parse_verify(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                          std::string_view revision) {
  // refuse_option_text returns an error when it refuses, so the negated call reads as "if
  // refused".
  if (!refuse_option_text(revision, "revision")) return false;
  // It reads refs only, never the index: it need not wait for a status or a
  // staging run of the same repository.
  GitCommand command = new_git_command(handles, dir);
  command.args = {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(revision)};
  command.lock_mode = GitLockMode::Unserialized;
  return run_git_command(std::move(command), vcs::CancellationToken()).has_value();
}

// git applies any insteadOf rewriting before it prints the address, so the result may differ from
// the text in the config file. An unknown remote and a blank answer both give nullopt.
std::optional<std::string> git_remote_get_url(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              std::string_view name) {
  if (!refuse_option_text(name, "remote name")) return std::nullopt;
  auto out = run_args(handles, dir, {"remote", "get-url", std::string(name)});
  if (!out || trim(out->stdout_text).empty()) return std::nullopt;
  return std::string(trim(out->stdout_text));
}

// For commands that only read and need not queue behind others, since the run is unserialized.
// Output is returned untrimmed, line feed included, and the caller must keep option-like text out
// of args.
GitExpected<std::string> run_git_query_stdout(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              std::vector<std::string> args) {
  GitCommand command = new_git_command(handles, dir);
  command.args = std::move(args);
  command.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return std::move(out->stdout_text);
}

// Reads bytes because a path need not be valid UTF-8.
GitExpected<std::filesystem::path> query_git_dir(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  GitCommand command = new_git_command(handles, dir);
  command.add_args({"rev-parse", "--git-dir"});
  command.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_bytes(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::filesystem::path git_dir(std::string(trim(out->stdout_bytes)));
  // git answers relative to the folder it ran in, often just ".git"; joined to dir, the path no
  // longer depends on git's working folder.
  if (!git_dir.is_absolute()) git_dir = dir / git_dir;
  return git_dir;
}

// The id depends on the repository's hash format, so git works it out from empty input instead of
// a constant being used. Without -w, hash-object stores nothing.
std::optional<std::string> empty_tree_id(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  auto out = run_git_query_stdout(handles, dir, {"hash-object", "-t", "tree", "/dev/null"});
  if (!out) return std::nullopt;
  return std::string(trim(*out));
}

// Differs from run_git_query_stdout in keeping the default lock mode, which is why
// fast_forward_branch can use it for update-ref, a command that writes.
GitExpected<std::string> run_git_capture_stdout(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                std::vector<std::string> args) {
  auto out = run_args(handles, dir, std::move(args));
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return std::move(out->stdout_text);
}

// Ids come in rev-list's order, newest first by default. An empty range such as "a..a" gives an
// empty list, not an error.
GitExpected<std::vector<std::string>> list_commits_in_range(const GitRunnerHandles& handles,
                                                            const std::filesystem::path& dir,
                                                            std::string_view range) {
  if (auto refused = refuse_option_range(range); !refused) return std::unexpected(refused.error());
  auto out = run_git_capture_stdout(handles, dir, {"rev-list", "--end-of-options", std::string(range)});
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> ids;
  for (std::string_view line : lines(*out)) {
    line = trim(line);
    if (!line.empty()) ids.emplace_back(line);
  }
  return ids;
}

// Zero stands for an empty range, a refused one, a failed run or unreadable output alike;
// list_commits_in_range is the one that reports errors.
std::uint32_t count_commits(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                            std::string_view range) {
  if (!refuse_option_range(range)) return 0;
  auto out = run_args(handles, dir, {"rev-list", "--count", "--end-of-options", std::string(range)});
  if (!out) return 0;
  return parse_u32(trim(out->stdout_text)).value_or(0);
}

GitExpected<std::vector<UnmergedEntry>> list_conflicted_files(const GitRunnerHandles& handles,
                                                              const std::filesystem::path& dir) {
  // A read: git must not refresh and rewrite the index on the way.
  GitCommand command = new_git_command(handles, dir);
  command.args = {"status", "--porcelain=v2", "-z"};
  command.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  // Bytes: any file name in the status that is no UTF-8 would fail a text run.
  auto out = run_git_command_bytes(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return parse_unmerged_entries(out->stdout_bytes);
}

// An empty list can also mean that the status run failed; use list_conflicted_files where that
// difference matters.
std::vector<std::string> list_unmerged_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  std::vector<std::string> paths;
  auto entries = list_conflicted_files(handles, dir);
  if (!entries) return paths;
  for (auto& entry : *entries) paths.push_back(std::move(entry.path));
  return paths;
}

// Reports regular files that cannot be written. lstat does not follow links, so symbolic links are
// passed over, as are missing paths and folders. Records keep the order of paths.
std::vector<LockedFileRecord> find_locked_files(const std::filesystem::path& dir,
                                                std::span<const std::string> paths) {
  std::vector<LockedFileRecord> records;
  for (const std::string& path : paths) {
    const std::string full = (dir / path).string();
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Tested before access, because access would fail for an ordinary user here too and blur the
    // two cases. Mode 0444 has no write bit for anyone and is recorded with false; a 0644 file of
    // another user has one but denies this process, and is recorded with true.
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      records.push_back({path, false});
      continue;
    }
    if (::access(full.c_str(), W_OK) != 0) records.push_back({path, true});
  }
  return records;
}

// Best effort: the fetch result is dropped, so a caller learns nothing of a failure here and must
// not take the objects as present afterwards.
void prefetch_lfs_for_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                            std::string_view revision, std::span<const std::string> paths,
                            const ProgressRelay& progress) {
  if (paths.empty() || !refuse_option_text(revision, "revision")) return;
  std::vector<std::filesystem::path> list(paths.begin(), paths.end());
  (void)lfs_fetch_paths_at(dir, revision, list, handles, progress);
}

GitExpected<std::vector<std::string>> list_changed_paths(const GitRunnerHandles& handles,
                                                         const std::filesystem::path& dir, std::string_view range) {
  if (auto refused = refuse_option_range(range); !refused) return std::unexpected(refused.error());
  // NUL-separated and untrimmed: names keep quotes, line feeds and edge spaces.
  // Bytes: one name that is no UTF-8 must not hide every other changed path.
  GitCommand command = new_git_command(handles, dir);
  command.args = {"diff", "--name-only", "-z", "--end-of-options", std::string(range)};
  auto out = run_git_command_bytes(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<std::string> paths;
  // With -z a NUL also follows the last name, so "a" and "b" arrive as a, NUL, b, NUL, and the
  // empty piece at the end has to be dropped.
  for (std::string_view name : split(out->stdout_bytes, '\0'))
    if (!name.empty()) paths.emplace_back(name);
  return paths;
}

// Counts over the symmetric difference: commits only in branch come first, then those only in
// upstream. Output "2 3" gives the pair 2 ahead, 3 behind. Two equal tips give 0 and 0, while
// nullopt means that no count could be had.
std::optional<std::pair<std::uint32_t, std::uint32_t>> count_ahead_behind(const GitRunnerHandles& handles,
                                                                          const std::filesystem::path& dir,
                                                                          std::string_view branch,
                                                                          std::string_view upstream) {
  if (!refuse_option_text(branch, "branch name") || !refuse_option_text(upstream, "revision")) return std::nullopt;
  auto out = run_args(handles, dir,
                      {"rev-list", "--left-right", "--count", "--end-of-options",
                       std::string(branch) + "..." + std::string(upstream)});
  if (!out) return std::nullopt;
  const auto numbers = split_whitespace(out->stdout_text);
  if (numbers.size() != 2) return std::nullopt;
  const auto ahead = parse_u32(numbers[0]);
  const auto behind = parse_u32(numbers[1]);
  if (!ahead || !behind) return std::nullopt;
  return std::pair{*ahead, *behind};
}

// Moves a branch that is not checked out forward to upstream without touching files. Both checks
// must pass before update-ref runs, since update-ref itself would accept a move that drops
// commits.
GitExpected<void> fast_forward_branch(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                      std::string_view branch, std::string_view upstream) {
  const std::string b(branch);
  const std::string u(upstream);
  if (auto r = refuse_option_text(branch, "branch name"); !r) return r;
  if (auto r = refuse_option_text(upstream, "revision"); !r) return r;
  // The full name keeps git from picking a tag that is also called b.
  const std::string ref = "refs/heads/" + b;
  // The run fails both when ref is no ancestor of u and when either name cannot be resolved, so
  // one message covers both.
  if (!run_args(handles, dir, {"merge-base", "--is-ancestor", "--end-of-options", ref, u}))
    return std::unexpected(vcs::VcsError::internal(b + " cannot be fast-forwarded to " + u));
  // Prints the worktree that has the branch checked out, or a blank line if there is none, hence
  // the trim. Moving a checked-out branch would leave that worktree's index and files at the old
  // commit.
  auto worktree = run_git_capture_stdout(handles, dir, {"for-each-ref", "--format=%(worktreepath)", ref});
  if (!worktree) return std::unexpected(worktree.error());
  if (const std::string_view path = trim(*worktree); !path.empty())
    return std::unexpected(vcs::VcsError::internal(b + " is checked out at " + std::string(path)));
  // The -m text becomes the reflog entry for the move.
  auto moved = run_git_capture_stdout(handles, dir, {"update-ref", "-m", "checkout: fast-forward to " + u, ref, u});
  if (!moved) return std::unexpected(moved.error());
  return {};
}

// Returns the commit the branch stood at before a rebase now in progress. git keeps its state in
// one of two folders, depending on the rebase backend, so both are tried; a missing folder or a
// blank orig-head moves on to the next, and nullopt means neither gave a value.
std::optional<std::string> read_rebase_orig_head(const std::filesystem::path& dir) {
  const std::filesystem::path git_dir = resolve_git_dir(dir);
  for (const char* folder : {"rebase-merge", "rebase-apply"}) {
    std::error_code ec;
    if (!std::filesystem::is_directory(git_dir / folder, ec)) continue;
    const std::string text = read_file_or_empty(git_dir / folder / "orig-head");
    // A head that is not text cannot name a commit; the other folder may still.
    if (!is_valid_utf8(text)) continue;
    if (const std::string_view head = trim(text); !head.empty()) return std::string(head);
  }
  return std::nullopt;
}

}  // namespace tw2::git
