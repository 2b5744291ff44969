#pragma once
// The facts from which a detached HEAD's fitting branch is chosen: branches
// at the commit, remote branches containing it (with how far ahead they are),
// all local branches, the remotes' default branches and, for a submodule, the
// branch its superproject's .gitmodules names. Only collects; blocks.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

inline constexpr std::uint64_t kUncountedDistance = std::numeric_limits<std::uint64_t>::max();

struct AttachCandidates {
  std::vector<std::string> pointing_local;   // tip is the commit; "main"
  std::vector<std::string> pointing_remote;  // "origin/main"; ".../HEAD" left out
  std::vector<std::pair<std::string, std::uint64_t>> containing_remote;  // commits beyond the commit
  std::vector<std::string> local_branches;
  std::vector<std::string> remote_defaults;  // targets of refs/remotes/*/HEAD
  std::optional<std::string> configured_branch;
  bool operator==(const AttachCandidates&) const = default;
};

// The parts are gathered concurrently; the first part to fail ends the query
// at once (the others are abandoned and their git runs stopped). Errors: the
// classified failure of the pointing-branch listing, the local-branch listing
// or the containing-branch fallback listing (the ahead-behind form needs git
// 2.41; older gits count with `rev-list --count` for the first 16 remote
// branches). Internal for an option-like revision.
GitExpected<AttachCandidates> collect_attach_candidates(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir,
                                                        std::string_view revision);

}  // namespace tw2::git
