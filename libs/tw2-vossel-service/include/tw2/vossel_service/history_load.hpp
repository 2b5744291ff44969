#pragma once
// The history load: the first page of the current branch's timeline, its
// lane sets against the parent branch and the pull counts, then
// [0 history, 5 pull_state] published, changed or not.
//
// Overlapping loads: each takes the tickets of the history, lane-set and
// pull-state slots when it starts, so an older walk finishing last never
// replaces a newer result. Locks: one slot's lock at a time (lane sets,
// history, pull state); the remote-heads and parent-walk caches have their
// own short locks (vossel_state.hpp).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/git/history.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

inline constexpr std::uint32_t kHistoryWalkLength = 50;

struct BranchSummary {
  std::string id;
  std::string name;
  std::string head;  // empty without a head
  bool is_current = false;
};

// Branches without an id give no summary.
std::vector<BranchSummary> branch_summaries(std::span<const git::BranchInfo> branches);
std::vector<BranchSummary> branch_summaries(std::span<const vossel::BranchEntry> branches);

// Same order; the first parent only when not all "0", then the merge parent.
std::vector<git::TimelineCommit> timeline_commits_from_walk(std::span<const VosselRevisionEntry> walk);

// The newest revision of `walk` known to the server becomes its branch's
// remote head; nothing without one.
void remote_head_from_walk(VosselState& state, std::span<const VosselRevisionEntry> walk);

// The parent branch of `current` (by name): `default_branch` when set (and
// only it), else "main", else "master"; none when it is `current` itself.
std::optional<BranchSummary> parent_branch_of(std::span<const BranchSummary> summaries, const BranchSummary& current,
                                              const std::optional<std::string>& default_branch);

// "{parent id}:{parent head}:{parent remote head or empty}".
std::string parent_cache_key(const BranchSummary& parent, const std::optional<std::string>& parent_remote_head);

// The lane sets of the branch walk `walk` against the parent's walk
// `parent_walk` (both newest first).
LaneSets compute_lane_sets(std::span<const VosselRevisionEntry> walk, std::span<const VosselRevisionEntry> parent_walk,
                           const BranchSummary& current, const BranchSummary& parent,
                           std::span<const BranchSummary> summaries);

// Fails only with the current branch's walk; nothing is stored or
// published then.
asio::awaitable<std::expected<void, vcs::VcsError>> load_history(VosselService& service, VosselProvider& provider);

struct JoinedLoads {
  std::expected<void, vcs::VcsError> changes;
  std::expected<void, vcs::VcsError> history;
};

// The changes load (scanning) and then the history load, each with its own
// result. The provider's calls block the task, so running them side by side
// on it would gain nothing.
asio::awaitable<JoinedLoads> load_history_joined(VosselService& service, VosselProvider& provider);

// A page of the timeline: the history slot's first `limit` commits for
// offset 0 once a history load has stored them; otherwise a walk of
// offset + limit revisions (updating the remote head), cut to the page.
asio::awaitable<std::expected<std::vector<git::TimelineCommit>, vcs::VcsError>> timeline_commits_page(
    VosselService& service, VosselProvider& provider, std::uint32_t offset, std::uint32_t limit);

// The current branch's lane sets; none before the first history load or
// when it found no parent lane.
std::optional<LaneSets> lane_sets(const VosselService& service);

}  // namespace tw2::vossel_service
