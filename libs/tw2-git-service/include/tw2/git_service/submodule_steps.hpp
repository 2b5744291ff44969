#pragma once
// The submodule steps of the service's actions: planning which submodules a
// checkout moves, refusing when one of them cannot move, and bringing the
// submodules to the commits a new HEAD records afterwards.
// Blocks on git runs; call from a worker thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_report.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

struct PlannedSubmodule {
  std::string path;
  std::string target_commit;
  bool clean = true;  // false also when its state could not be read
  bool operator==(const PlannedSubmodule&) const = default;
};

// The submodules whose recorded commit differs between HEAD and `target`;
// empty when the root has no ".gitmodules".
std::vector<PlannedSubmodule> plan_submodule_checkout(GitRepoService& service, std::string_view target);

// The first planned submodule that is initialised but lacks its target
// commit: CommandFailed (exit 1) classified SubmoduleCommitMissing.
git::GitExpected<void> check_submodule_commits_present(GitRepoService& service,
                                                       const std::vector<PlannedSubmodule>& plan);

// The submodule pass from `base` to the commits HEAD records (moves, nested
// passes, added submodules initialised or kept sparse); submodules that HEAD
// no longer records are left alone. One submodule's failure is listed and
// the pass goes on. No base: empty report. Errors: Cancelled; a failed plan;
// without a working .gitmodules, a failed read of the revision's.
git::GitExpected<git::SubmoduleUpdateReport> update_submodules_after_switch(GitRepoService& service,
                                                                            const std::optional<std::string>& base,
                                                                            const git::ProgressRelay& run);
// The same after a merge, followed by the removal of the submodules the merge
// dropped (folders holding anything that would be lost stay, in kept_removed).
git::GitExpected<git::SubmoduleUpdateReport> update_submodules_after_merge(GitRepoService& service,
                                                                           const std::optional<std::string>& base,
                                                                           const git::ProgressRelay& run);

// The first max(7, p + 1) characters of `id`, p being the position of its
// first ASCII letter; the whole id when it has no letter.
std::string short_commit_id(std::string_view id);

// `message` trimmed at the end, "." added unless it ends in ".", "!" or "?",
// then " Your changes are kept in Git's stash list.".
std::string stash_kept_warning(std::string_view message);

// The upstream's full ref name when `branch`@{upstream} exists and has
// commits `branch` lacks; else `branch`.
std::string resolve_merge_source(GitRepoService& service, std::string_view branch);

}  // namespace tw2::git_service
