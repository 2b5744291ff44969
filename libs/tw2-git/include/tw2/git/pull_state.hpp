#pragma once
// What a pull or a push of the current branch would move (`PullStateInfo`),
// and the small range queries it is made of.
//
// Every function blocks on git runs; call from a worker thread. Ranges and
// targets follow "--end-of-options", so a text beginning with "-" is never
// read as an option.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"

namespace tw2::git {

// How a pull integrates the remote side (codes 0, 1, 2).
enum class PullStrategy : std::uint8_t { Merge = 0, Rebase = 1, RebaseIfPossible = 2 };

// "Merge", "Rebase", "RebaseIfPossible".
std::string_view pull_strategy_name(PullStrategy strategy);

struct PullStateInfo {
  std::uint64_t commits_to_pull = 0;          // HEAD..T
  std::uint64_t commits_to_push = 0;          // not on the upstream (without one: on no remote)
  std::vector<std::string> files_to_pull;     // one entry per incoming commit touching the file
  std::vector<std::string> files_to_push;     // the same for T..HEAD
  std::vector<std::string> conflicting_paths; // in both lists, each once, in no order
  bool has_conflicting_pending_changes = false;
  PullStrategy recommended_strategy = PullStrategy::Merge;  // never RebaseIfPossible
  // Listing the incoming files failed: it ran out of its time limit, or the
  // target does not resolve (no upstream); the lists are then empty.
  bool timed_out = false;
  bool unpublished = false;   // no upstream, "origin" exists and lacks the branch
  bool operator==(const PullStateInfo&) const = default;
};

// The time limit of the incoming file listing.
inline constexpr std::chrono::seconds kIncomingListingTimeout{30};

// `log --no-show-signature --name-only --format= --end-of-options <range>`:
// the non-empty lines in order, not trimmed or de-duplicated; a name git
// C-quoted is unquoted to its bytes. Errors: the run's failure (Timeout when
// `timeout` passed).
GitExpected<std::vector<std::string>> list_files_in_range(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& dir, std::string_view range,
                                                          std::optional<std::chrono::nanoseconds> timeout);

// `rev-list --count <range>` read as an unsigned decimal (one leading "+"
// allowed); 0 for anything else and for a failed run.
std::uint64_t count_commits_in_range(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                     std::string_view range);

// The count text rule of count_commits_in_range. Pure.
std::uint64_t parse_commit_count(std::string_view text);

// The state against `target` ("@{upstream}" when absent). `status`, when
// given, decides has_conflicting_pending_changes. `target_resolves` false:
// the caller has just seen the target fail to resolve, so the runs over it
// that could only fail again are left out (the result is the same). Never
// fails: failed runs give empty lists, 0 and false.
PullStateInfo pull_state(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                         const std::optional<std::string>& target, const WorkingCopyStatus* status,
                         bool target_resolves = true);

}  // namespace tw2::git
