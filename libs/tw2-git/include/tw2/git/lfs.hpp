#pragma once
// Git LFS: fetching objects for a revision or for a list of paths, the
// runner that executes git-lfs for them, the background prune, and the
// tracking helpers (tolerant "lfs track", union merge for .gitattributes).
//
// The program's own git-lfs build says "Tarnwick" in its version text and
// takes a fetch's path list on standard input; any other git-lfs gets the
// paths as one comma-separated include argument.

#include <chrono>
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

namespace tw2::git {

// True when git-lfs's version text names the program's own build. Runs in the
// temporary folder; `cancel` ends git's process group (Cancelled). The run's
// failure (git-lfs missing) is returned unchanged.
GitExpected<bool> probe_git_lfs_version(const GitRunnerHandles& runner,
                                        const vcs::CancellationToken& cancel = vcs::CancellationToken());

// The remote of the current branch's upstream, else the first listed remote,
// else nothing (also when git cannot tell). Errors: Cancelled only.
GitExpected<std::optional<std::string>> resolve_lfs_remote(const GitRunnerHandles& runner,
                                                           const std::filesystem::path& dir,
                                                           const ProgressRelay& progress);

// How long one LFS fetch may run before git-lfs is stopped (Timeout), for
// callers that want a limit: a remote that asks for credentials or never
// answers must not hold them.
inline constexpr std::chrono::seconds kLfsFetchTimeout{3600};

// The fetches' default: no deadline. A large download may take as long as it
// takes; the caller's cancellation is what ends it early.
inline constexpr std::optional<std::chrono::seconds> kLfsFetchNoTimeout = std::nullopt;

// Fetches the LFS objects of `paths` at `revision` (nothing to do for an empty
// list or when no remote is found). The failure is returned unclassified;
// a cancelled caller, version probe or remote lookup gives Cancelled. A
// revision starting with "-" is refused before git runs.
// A stock git-lfs gets the paths as include patterns, in which the characters
// it would read as separators or wildcards match themselves through "?".
GitExpected<void> lfs_fetch_paths_at(const std::filesystem::path& dir, std::string_view revision,
                                     std::span<const std::filesystem::path> paths, const GitRunnerHandles& runner,
                                     const ProgressRelay& progress,
                                     std::optional<std::chrono::seconds> timeout = kLfsFetchNoTimeout);

// "lfs fetch <remote> <revision> -I <include>" with the remote of
// resolve_lfs_remote, whatever git-lfs build runs: the items stay patterns
// (a folder takes in everything below it), each made safe with
// lfs_include_pattern, joined by ",". Nothing to do for an empty list or
// without a remote. The failure is returned unclassified; Cancelled.
GitExpected<void> fetch_lfs_include_list(const GitRunnerHandles& runner, const std::filesystem::path& dir,
                                         std::span<const std::string> include, std::string_view revision,
                                         const ProgressRelay& progress,
                                         std::optional<std::chrono::seconds> timeout = kLfsFetchNoTimeout);

// Fetches the LFS objects of `paths` at HEAD, only those (`exclude` false) or
// all but those: selectively with the own build and a remote found, else the
// whole fetch of HEAD. Answers whether the selective fetch ran. Errors: the
// version probe's failure (nothing fetched), the fetch's failure (classified), Timeout,
// Cancelled (a caller cancelled before the call starts no git).
GitExpected<bool> lfs_fetch_paths(const std::filesystem::path& dir, std::span<const std::string> paths, bool exclude,
                                  const GitRunnerHandles& runner, const ProgressRelay& progress,
                                  std::optional<std::chrono::seconds> timeout = kLfsFetchNoTimeout);

// A plain "lfs fetch" (everything HEAD needs).
GitExpected<void> lfs_fetch_all(const GitRunnerHandles& runner, const std::filesystem::path& dir,
                                    const ProgressRelay& progress,
                                    std::optional<std::chrono::seconds> timeout = kLfsFetchNoTimeout);

// The include pattern of one path for a stock git-lfs: '\' turned into '/',
// and each of ",*?[]\" and edge white space (which git-lfs splits at, trims
// or reads as a wildcard) replaced by "?", which matches that character too.
std::string lfs_include_pattern(std::string_view path);

// The own-build form: "lfs fetch <remote> <revision> -I|-X * --stdin" and the
// standard input: the pathspec lines joined by LF, then LF and "flush".
std::pair<std::vector<std::string>, std::string> build_lfs_fetch_stdin_command(
    std::string_view remote, std::string_view revision, bool exclude, std::span<const std::filesystem::path> paths);

// Each path as text with '\' turned into '/'; none left out.
std::vector<std::string> lfs_path_texts(std::span<const std::filesystem::path> paths);

// Runs `git <args>` for git-lfs: no fixed prefix, git_command_own_repository,
// the base environment and git_command_english_messages only, no repository lock, no log events.
// Progress lines on either stream are
// offered to `progress`; cancellation and the end of `timeout` (when given)
// end git's process group (Cancelled, Timeout), and a caller cancelled
// before the call starts none. A failure carries git-lfs's
// non-empty standard-error lines, each followed by LF (a last line without
// an ending gets none).
GitExpected<void> run_git_lfs_command(std::optional<std::string_view> stdin_text, const std::filesystem::path& dir,
                                      std::span<const std::string> args, const GitRunnerHandles& runner,
                                      const ProgressRelay& progress,
                                      std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

// Background prune of old local LFS objects the remote is known to hold (own
// build only). Runs to its end: never cancelled, limited to `time_limit`. A
// failure is written as one "[lfs_prune] background prune failed: ..." line to
// the process's standard error. Meant to run on a detached worker thread.
void run_lfs_prune(std::filesystem::path dir, GitRunnerHandles handles,
                   std::chrono::seconds time_limit = std::chrono::seconds(3600));

// Runs a prepared "lfs track" command accepting exit code 2 when every error
// line only reports a file that has since disappeared. Returns the run's
// failure unchanged, or CommandFailed (exit 2) with git's standard error.
GitExpected<void> run_lfs_track_tolerant(GitCommand command, const std::filesystem::path& dir);

// The file's bytes; empty on any error.
std::string read_file_or_empty(const std::filesystem::path& path);

// Gives .gitattributes the union merge attribute for itself unless git reports
// it in force already. A .gitattributes that exists but cannot be read is
// reported (Io) and left untouched. `known_report`, when given, is what
// gitattributes_merge_check_command reported for the file as it is now;
// git is then not asked again.
GitExpected<void> ensure_gitattributes_union_merge(const GitRunnerHandles& runner, const std::filesystem::path& dir,
                                                   const std::optional<std::string>& known_report = std::nullopt);

// The git run that reports the merge attribute .gitattributes has for itself.
GitCommand gitattributes_merge_check_command(const GitRunnerHandles& runner, const std::filesystem::path& dir);

}  // namespace tw2::git
