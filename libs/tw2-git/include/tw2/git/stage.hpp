#pragma once
// Handing user-chosen path lists to git: staging (with per-file progress,
// "Staging <name>" for each file git reports as added), unstaging, restoring
// from a revision and committing exactly the listed paths.
//
// Paths are literal (no wildcards, no ":(" magic), whatever the environment
// says. Up to 20 paths travel as arguments after "--"; more go through a
// NUL-separated path list file in the git folder, created under a unique name
// and deleted after the run, so concurrent runs never clash.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The list files' base names inside the repository's git folder.
inline constexpr std::string_view kStagePathsFile = "tw2_stage_paths.tmp";
inline constexpr std::string_view kUnstagePathsFile = "tw2_unstage_paths.tmp";
inline constexpr std::string_view kCheckoutPathsFile = "tw2_checkout_paths.tmp";

// Runs "add --verbose --sparse" for `paths`; a git that rejects those options
// gets one plain "add -- <paths>" retry without progress. Failures come back
// classified. Two stagings of one repository must not overlap (the caller
// runs one commit at a time). A non-empty `index_file` is staged into
// instead of the repository's index (GIT_INDEX_FILE).
GitExpected<void> stage_paths_with_progress(const std::filesystem::path& dir,
                                            std::span<const std::filesystem::path> paths,
                                            const GitRunnerHandles& handles, const ProgressRelay& progress,
                                            const std::filesystem::path& index_file = {});

// `reset HEAD -- <paths>`. Errors: classified git failure, Io for the list file.
GitExpected<void> unstage_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                std::span<const std::filesystem::path> paths);

// `checkout <revision> -- <paths>`. Errors: classified git failure, Io for
// the list file, Internal for a revision beginning with "-".
GitExpected<void> checkout_paths_from(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                      std::string_view revision, std::span<const std::filesystem::path> paths);

// `commit --quiet -m <message> [--amend] [--only -- <paths>]`; an empty list
// commits everything staged. Returns git's output (no summary: what hooks
// print). Errors: CommandFailed carrying classify_git_stderr's kind (a hook's
// refusal that git gave no words of its own is told to the user in the
// hook's words, cut to 4 KiB), Io for the list file, Cancelled.
GitExpected<GitOutput> commit_paths(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                    std::string_view message, bool amend,
                                    std::span<const std::filesystem::path> paths,
                                    const vcs::CancellationToken& cancel);

// `commit` (a full hexadecimal id) as git abbreviates it (`rev-parse
// --short`); `commit` itself when it is no id or git cannot tell. Never fails.
std::string shorten_commit_id(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                              std::string_view commit);

// The listed paths that are untracked folders holding a ".git" (nested
// repositories git would add as gitlinks). No folder in the list: no git
// run. Errors: the classified git failure.
GitExpected<std::vector<std::filesystem::path>> untracked_nested_repositories(
    const GitRunnerHandles& handles, const std::filesystem::path& dir, std::span<const std::filesystem::path> paths);

// The added path of a "add '<path>'" line of git's verbose add output.
std::optional<std::string_view> added_path_of_line(std::string_view line);

}  // namespace tw2::git
