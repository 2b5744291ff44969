#pragma once
// Whether removing, disconnecting or rewriting a submodule folder would lose
// work: uncommitted or untracked changes, commits no remote-tracking branch
// holds, or a stash, in the folder itself, in the submodules nested inside it
// (depth first, first) and in the git directories of nested submodules that
// are no longer checked out. The first finding ends the check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vcs/cancellation.hpp"

namespace tw2::git {

// None when clean; else the one sentence naming where work would be lost
// ("{} has changes that are not committed. Commit or revert them first.",
// "{} has commits that are not on the server. Push them first.", "{} has
// stashed changes. Apply or drop them first."). Errors: git failures; Io from
// the module walk; NothingToDo for a folder nested deeper than depth 7;
// Cancelled once `cancel` is (every level and every git run of the check
// take it).
GitExpected<std::optional<std::string>> check_submodule_local_work(const GitRunnerHandles& handles,
                                                                   const std::filesystem::path& folder,
                                                                   std::string_view name,
                                                                   const vcs::CancellationToken& cancel);

// The same at a nesting depth (the recursion's own entry).
GitExpected<std::optional<std::string>> check_submodule_local_work_at(const GitRunnerHandles& handles,
                                                                      const std::filesystem::path& folder,
                                                                      std::string_view name, std::uint32_t depth,
                                                                      const vcs::CancellationToken& cancel);

}  // namespace tw2::git
