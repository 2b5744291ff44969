#pragma once
// The working-copy status query: one porcelain v2 status run, then the
// description of an unfinished merge, rebase, cherry-pick or revert; and the
// small revision queries it uses (a commit's subject, a branch at a revision).
//
// All functions block the calling thread on git runs; call them from a worker.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/flight.hpp"
#include "tw2/git/in_progress_op.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"

namespace tw2::git {

// The status query's single-flight gate, one per repository handles
// (`GitRunnerHandles::status_flights`), keyed by the working folder.
class StatusFlightTable : public FlightTableOf<WorkingCopyStatus> {};

// `status --porcelain=v2 -z --untracked-files=all --ignore-submodules=none
// --branch` (no optional locks, the caller's token), then `rev-parse
// --git-dir` and the in-progress detection. A merge of a bare commit id takes
// the name of a branch at MERGE_HEAD, else keeps the detected name (8 characters); a
// rebase, cherry-pick or revert gets its commit's subject (empty when that
// lookup fails). Errors: the classified failure of the status or git-folder
// run; Cancelled.
GitExpected<WorkingCopyStatus> get_working_copy_status(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const vcs::CancellationToken& cancel);

// get_working_copy_status through `handles.status_flights`: callers asking
// for one folder while its query runs (and the mutation counter has not moved)
// share that run. A failed run is not shared; a waiter then runs alone.
GitExpected<WorkingCopyStatus> get_status_single_flight(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir,
                                                        const vcs::CancellationToken& cancel);

// The subject line of `revision` (`log -1 --format=%s`), trimmed; bytes that
// are no UTF-8 come replaced. Unserialized,
// with a token nothing cancels. Errors: the classified git failure; a revision
// beginning with "-" is refused as Internal without running git.
GitExpected<std::string> commit_subject(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                        std::string_view revision);

// The first branch that `branch -a --points-at <revision>` lists ("remotes/"
// and the "* " or "+ " marker removed, a symbolic "a -> b" reduced to b; git's "(no branch ...)"
// and "(HEAD detached ...)" lines skipped), bytes that are no UTF-8
// replaced. Nothing when no branch points there or git fails.
std::optional<std::string> branch_pointing_at(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                              std::string_view revision, const vcs::CancellationToken& cancel);

// branch_pointing_at, else the first 7 characters of `revision`. Never fails.
std::string branch_name_for_rev(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                std::string_view revision, const vcs::CancellationToken& cancel);

// The revisions naming the two sides of an operation's conflict (for a rebase
// ours is "REBASE_HEAD", theirs "HEAD"); nothing for None and Stale.
std::optional<ConflictSideRevs> in_progress_side_revs(const InProgressOp& op);

}  // namespace tw2::git
