#pragma once
// The history load of a Vossel project: the first page of the current
// branch's timeline, its lane sets against the parent branch and the pull
// counts; and the timeline queries served from it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// One branch as the history load needs it.
struct VosselBranchSummary {
  std::string id;
  std::string name;
  std::string head;  // empty: no head
  bool is_current = false;
};

// The back end operations a history load runs for one project.
class HistoryProvider {
 public:
  virtual ~HistoryProvider() = default;
  // The walk of `branch` by name (none: the working copy's), newest first.
  virtual asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string> branch, std::map<std::string, std::string> remote_heads, std::uint32_t length) = 0;
  virtual asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() = 0;
  // At most `limit` revisions of the same walk after its `offset` newest,
  // inside an operation: `scope`'s token stops it and its progress hears it.
  // By default a walk of `offset + limit` cut down, for providers whose walk
  // is no engine call.
  virtual asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history_page(
      std::optional<std::string> branch, std::map<std::string, std::string> remote_heads, std::uint32_t offset,
      std::uint32_t limit, vossel::LogScope scope);
};

inline constexpr std::uint32_t kHistoryWalkLength = 50;

std::vector<git::TimelineCommit> timeline_commits_from_walk(const std::vector<VosselRevisionEntry>& walk);

// Records the branch key and id of the newest revision known on the server.
void remote_head_from_walk(VosselState& state, const std::vector<VosselRevisionEntry>& walk);

// How the branch's walk relates to its parent's walk (both newest first).
LaneSets compute_lane_sets(const std::vector<VosselRevisionEntry>& branch_walk,
                           const std::vector<VosselRevisionEntry>& parent_walk, const std::string& branch_id,
                           const VosselBranchSummary& parent, std::map<std::string, std::string> branch_names);

// Walks the current branch (and its parent when its cached walk is stale),
// stores history, lane sets and pull counts, publishes [0 history, 5
// pull_state]. Fails only with the current branch's walk error. Loads that
// overlap store in the order they started.
asio::awaitable<std::expected<void, vcs::VcsError>> load_history(VosselService& service, HistoryProvider& provider);

class ChangesLoadProvider;

// `load_changes` and `load_history` on the calling coroutine's executor at
// once, returning when both have finished, each with its own result: a
// changes load that waits on something the history load does still ends.
asio::awaitable<vossel::ChangesAndHistory> load_history_joined(VosselService& service,
                                                               ChangesLoadProvider& changes,
                                                               HistoryProvider& history, bool scan);

// A timeline page: offset 0 from the history slot when loaded, else a walk
// of offset + limit revisions.
asio::awaitable<std::expected<std::vector<git::TimelineCommit>, vcs::VcsError>> timeline_commits_page(
    VosselService& service, HistoryProvider& provider, std::uint32_t offset, std::uint32_t limit);

// The current branch's lane sets; none before they were computed or when the
// branch has no parent lane.
std::optional<LaneSets> lane_sets(const VosselState& state);

}  // namespace tw2::vossel_service
