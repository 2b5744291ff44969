#pragma once
// Ending an interrupted merge, rebase, cherry-pick or revert with git's own
// abort, and forgetting an unfinished revert sequence.
//
// An abort that git refuses because it would destroy local work comes back as
// AbortBlocked with git's text, so the user learns what is in the way; each
// runs with a cancellation token of its own, so cancelling the surrounding
// operation never leaves an abort half done. Blocks; call from a worker.

#include <filesystem>
#include <string>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// `merge --abort`, `rebase --abort`, `cherry-pick --abort`, `revert --abort`,
// and `reset --merge` for a stale state. Errors: AbortBlocked; the classified
// failure.
GitExpected<void> abort_merge(const GitRunnerHandles& handles, const std::filesystem::path& dir);
GitExpected<void> abort_rebase(const GitRunnerHandles& handles, const std::filesystem::path& dir);
GitExpected<void> abort_cherry_pick(const GitRunnerHandles& handles, const std::filesystem::path& dir);
GitExpected<void> abort_revert(const GitRunnerHandles& handles, const std::filesystem::path& dir);
GitExpected<void> reset_stale(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// `revert --quit`: git forgets the sequence, index and working tree stay.
// Errors: the classified failure.
GitExpected<void> quit_revert_sequencer(const GitRunnerHandles& handles, const std::filesystem::path& dir);

// The two-way reply of a failed abort: blocked by local work, or failed.
struct AbortFailureSummary {
  bool blocked = false;
  std::string message;  // the error's user message
  bool operator==(const AbortFailureSummary&) const = default;
};
AbortFailureSummary abort_failure_summary(vcs::VcsError error);

}  // namespace tw2::git
