#pragma once
// The steps of merging one branch revision into a repository's state as a
// synchronisation does it (and as the carrying of merged link pins reuses
// them): announce the merge (event 44), run the core merge, tell whether
// conflicts remain (bit 1 of the merged header's flags), announce the end
// (event 45) and, with conflicts, report them and open the three diff
// endpoint states. Also the two link checks that the merge inside a
// synchronisation asks before it merges a linked repository.
//
// The core merge, the three-way plan and the common-revision search belong
// to the merge code; they are handed in as calls. Everything runs in the
// calling merge's task.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vossel/link/link_records.hpp"
#include "vossel/link/nested_links.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::link {

inline constexpr const char* kMergeLogTarget = "vossel_revision::branch::merge";
inline constexpr std::uint32_t kMergeStartEvent = 44;
inline constexpr std::uint32_t kMergeEndEvent = 45;
inline constexpr std::uint32_t kStateFlagConflicts = 0x2;

struct RevisionMergeRequest {
  std::shared_ptr<const state::StoreAccess> access;
  BranchId branch{};
  BranchId second_branch{};
  state::Hash32 revision{};
  std::uint64_t value = 0;  // carried into event 44
};

// What the core merge gives back.
struct CoreMergeOutcome {
  state::SharedState merged;
  std::array<state::Hash32, 2> ids{};  // the merge's returned ids, carried into event 45
  std::uint8_t flag = 0;
  state::Hash32 diff_base{}, diff_source{}, diff_target{};
  // Sends the merge's per-path conflict events.
  std::function<void()> report_conflicts;
};

using CoreMerge =
    std::function<asio::awaitable<StateResult<CoreMergeOutcome>>(const RevisionMergeRequest&, bool same_branch)>;

struct RevisionMergeResult {
  bool conflicts = false;
  state::SharedState merged;
  CoreMergeOutcome core;
  // Only with conflicts.
  state::SharedState base, source, target;
};

struct MergeStartEvent {
  BranchId branch{};
  state::Hash32 revision{};
  std::uint64_t value = 0;
};
struct MergeEndEvent {
  std::array<state::Hash32, 2> ids{};
  std::uint8_t flag = 0;
  state::Hash32 merged{};
  bool conflicts = false;
};

// Info "Starting merge of branch {} revision {}"; contexts "deserializing
// diff base state", "deserializing diff source state", "deserializing diff
// target state".
asio::awaitable<StateResult<RevisionMergeResult>> start_branch_revision_merge(const RevisionMergeRequest& request,
                                                                             const CoreMerge& core);

struct MergePlan {
  state::ChangeList changes;
  state::ChangeList conflicts;
};

// The three-way output, collected; its failure carries "running diff3 for
// merge". Debug "Branch diff found {} changes and {} conflicts"; the
// changes come back sorted.
using ThreeWayRun = std::function<asio::awaitable<StateResult<MergePlan>>()>;
asio::awaitable<StateResult<MergePlan>> run_diff3_merge_step_b(const ThreeWayRun& run);

// Common revision, then plan, then merge; the first failure ends it and
// nothing after it starts.
using CommonRevisionSearch = std::function<asio::awaitable<StateResult<state::Hash32>>()>;
using PlannedCoreMerge = std::function<asio::awaitable<StateResult<CoreMergeOutcome>>(
    const RevisionMergeRequest&, bool same_branch, const state::Hash32& common, const MergePlan& plan)>;
asio::awaitable<StateResult<RevisionMergeResult>> merge_branch_revision_for_sync(const RevisionMergeRequest& request,
                                                                                const CommonRevisionSearch& common,
                                                                                const ThreeWayRun& plan,
                                                                                const PlannedCoreMerge& core);

// The record with the paths its node has in `state` (both sides; a move's
// old side gets its own node's path, empty when it has none); nothing when
// the node has no path there.
asio::awaitable<StateResult<std::optional<state::NodeChange>>> repath_merge_change(const state::NodeChange& change,
                                                                                  state::State& state,
                                                                                  const state::StoreAccess& access);

enum class LinkRemoteBranch : std::uint8_t { Present = 0, MissingOrUnreachable = 1, AutoFollowDisabled = 2 };

// Connects (when needed) and asks the remote for the link's branch; a
// disabled auto follow answers at once, without network access. Never fails.
using RemoteBranchQuery = std::function<asio::awaitable<StateResult<void>>()>;
asio::awaitable<LinkRemoteBranch> check_link_remote_branch(const LinkListEntry& entry, const RemoteBranchQuery& query);

// True when either change list of the linked repository's three-way
// difference between the two endpoints is not empty, and when the
// difference cannot be computed (warning "link_has_content_divergence: diff3
// failed for repo {}, ... Assuming divergence. Cause: {}"). Never fails.
struct DivergenceEndpoints {
  RepositoryId repository{};
  BranchId source_branch{};
  state::Hash32 source_revision{};
  BranchId current_branch{};
  state::Hash32 current_revision{};
};
asio::awaitable<bool> link_has_content_divergence(const DivergenceEndpoints& endpoints, const ThreeWayRun& diff3);

}  // namespace vossel::link
