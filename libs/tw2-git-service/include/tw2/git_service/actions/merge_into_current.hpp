#pragma once
// Bringing another branch (or its upstream) into the checked-out branch, by a
// merge or, when asked and the branch has commits of its own, by rebasing
// onto it. Stopping on conflicts is a result: the conflicted paths come back
// and git's merge or rebase stays in progress.
// Blocks on git runs; call from a worker thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::git_service {

struct MergeOutcome {
  std::vector<std::string> conflicts;
  bool fast_forward = false;
  bool has_conflicts = false;
  bool up_to_date = false;  // nothing came in: HEAD is where it was
};

// The refusal of a merge that would lose staged versions: files with staged
// changes and further changes on top. Error kind "partially_staged".
class PartiallyStaged final : public vcs::ErrorClassification {
 public:
  enum class Stopped : std::uint8_t { Merge, Take };
  PartiallyStaged(Stopped stopped, std::vector<std::string> paths) : stopped_(stopped), paths_(std::move(paths)) {}
  const std::vector<std::string>& paths() const { return paths_; }
  Stopped stopped() const { return stopped_; }

  std::string debug_text() const override;
  std::string display_text() const override;
  std::string_view category() const override { return "partially_staged"; }
  bool is_retryable() const override { return true; }
  std::string user_message() const override { return display_text(); }
  vcs::ErrorDetails details() const override;

 private:
  Stopped stopped_;
  std::vector<std::string> paths_;
};

// Paths, in status order, whose staged side is neither Unchanged nor Untracked.
std::vector<std::string> staged_change_paths(const std::vector<git::WorkingCopyEntry>& entries);

// Errors: StateNotReady; Internal "a merge that does not commit cannot
// rebase"; DetachedHead, MergeInProgress, RebaseInProgress, ConflictsInIndex;
// CommandFailed classified PartiallyStaged; Cancelled; the unstaging's
// failure; Internal for locked files or an option-like source; git's
// classified failure when it stopped without unmerged paths.
git::GitExpected<MergeOutcome> merge_into_current_action(GitRepoService& service, const git::ProgressRelay& run,
                                                         std::string_view source, MergeStrategy strategy,
                                                         bool no_commit);

}  // namespace tw2::git_service
