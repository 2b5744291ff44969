#pragma once
// Staging paths with per-file progress ("Staging <name>" for each file git
// reports as added). Up to 20 paths travel as arguments after "--"; more go
// through a path list file in the git folder, deleted after the run.

#include <filesystem>
#include <span>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The list file's name inside the repository's git folder.
inline constexpr std::string_view kStagePathsFile = "tw2_stage_paths.tmp";

// Runs "add --verbose --sparse" for `paths`; a git that rejects those options
// gets one plain "add -- <paths>" retry without progress. Failures come back
// classified. Two stagings of one repository must not overlap (the caller
// runs one commit at a time).
GitExpected<void> stage_paths_with_progress(const std::filesystem::path& dir,
                                            std::span<const std::filesystem::path> paths,
                                            const GitRunnerHandles& handles, const ProgressRelay& progress);

// The added path of a "add '<path>'" line of git's verbose add output.
std::optional<std::string_view> added_path_of_line(std::string_view line);

}  // namespace tw2::git
