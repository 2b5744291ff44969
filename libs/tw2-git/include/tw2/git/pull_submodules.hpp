#pragma once
// A pull that carries submodules along: it refuses before changing anything
// when local changes collide with incoming files, when a commit a submodule
// must move to is missing, or when an incoming file is held open by another
// program; unstages staged submodule pointers; fetches LFS content ahead;
// pulls; then moves the submodules to the commits the new history records,
// initialises new ones (sparse first, fully when their LFS content is small
// enough and the superproject's sparse folders hold them) and forgets removed
// ones. Failures after the pull never undo it: they go into the report. A
// pull that stopped on conflicts leaves the submodules to its continuation.
//
// The service around it (state checks, hooks, state reload) is the caller's;
// so is the pull itself, handed in as `pull`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"

namespace tw2::git {

// LFS content at or above this stays sparse in a newly added submodule.
inline constexpr std::uint64_t kAddedSubmoduleFullCheckoutLimit = std::uint64_t{1} << 30;

struct PullWithSubmodulesRequest {
  std::string target = "@{upstream}";
  // The incoming files; computed as `diff --name-only HEAD...<target>` when absent.
  std::optional<std::vector<std::string>> files_to_pull;
  // Paths the caller knows as locally changed (its changes view), besides the status.
  std::vector<std::string> local_changes;
  std::function<GitExpected<void>(const ProgressRelay&)> pull;
};

struct PullWithSubmodulesOutcome {
  bool blocked = false;             // nothing changed: local changes collide
  std::vector<std::string> colliding;
  SubmoduleUpdateReport report;
};

GitExpected<PullWithSubmodulesOutcome> pull_with_submodule_sync(const GitRunnerHandles& handles,
                                                                const std::filesystem::path& repo_dir,
                                                                const PullWithSubmodulesRequest& request,
                                                                const ProgressRelay& context);

// The object name of one `ls-tree -r -l -z` record when it is a blob of at
// most 1024 bytes (a possible LFS pointer).
std::optional<std::string> lfs_pointer_candidate(std::string_view record);
// The summed LFS sizes of HEAD's pointers in `dir`; a pointer blob used by
// several files counts once. Both runs get `cancel`. Errors: the failed git
// run (Cancelled when cancelled).
GitExpected<std::uint64_t> measure_lfs_size(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                            const vcs::CancellationToken& cancel);

}  // namespace tw2::git
