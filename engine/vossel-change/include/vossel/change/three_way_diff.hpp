#pragma once
// The three-way diff of branch revisions: compares a source and a target
// revision against their common base and streams the result, which the
// merge-base search consumes while it is computed:
//   - the source side's changes, restated where the target side moved or
//     changed the same nodes so that they apply on the target revision;
//   - the target side's own changes below the source's paths that no source
//     change met (its moves excepted);
//   - the conflicts, where both sides changed the same thing incompatibly.
// A conflict whose last source-side change the target already merged (or
// the reverse) is settled by walking both branches' revision and file
// history, at most `history_concurrency` walks at a time.
//
// Nothing is sent before the whole result is known: an error returned before
// the first send leaves the caller's stream empty, one during the sends ends
// it after the items already delivered. All changes come first, in result
// order, then the conflicts. The sending end is dropped when the operation
// ends, which ends the caller's stream.
//
// The source side is held in memory once; the target side is streamed past
// it and, with fewer than `kTargetFilterLimit` source changes, diffed only
// at the source changes' paths. Each state diff has one producer task that
// sends into a 1000-item channel; the two diffs run one after the other.
//
// Log lines go to "vossel_revision::revision" at info level.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "vossel/change/rebase_change.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/repository_filter.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/util/collect_stream.hpp"

namespace vossel::change {

// History walks running at once when the caller names no other limit.
inline constexpr std::size_t kDefaultHistoryConcurrency = 24;
// From this many source changes on, the target diff runs with the
// repository's own filter instead of one built from the source paths.
inline constexpr std::size_t kTargetFilterLimit = 10000;

// One element of the output: a change of the result, or a conflict pair that
// was not combined (allocated once and handed over whole).
struct ThreeWayItem {
  std::variant<NodeChange, std::unique_ptr<ConflictPair>> value;

  const NodeChange* change() const { return std::get_if<NodeChange>(&value); }
  const ConflictPair* conflict() const {
    auto p = std::get_if<std::unique_ptr<ConflictPair>>(&value);
    return p ? p->get() : nullptr;
  }
};
using ThreeWaySender = storage::ChannelSender<ThreeWayItem>;
using ThreeWayReceiver = storage::ChannelReceiver<ThreeWayItem>;
// The output as a streaming producer sends it (util/collect_stream.hpp).
using ThreeWayStreamSender = util::StreamSender<ThreeWayItem, state::StateErrorSet>;

struct ThreeWayDiffRequest {
  // The states' store access and the repository's default diff filter.
  state::SharedChangeRepository repository;
  state::Hash32 base{};
  state::Hash32 source{};
  state::Hash32 target{};
  // Both diffs are restricted to this path when present.
  std::optional<PathValue> scope;
  // Handed to the source diff when present.
  std::shared_ptr<const state::RepositoryFilter> source_filter;
  // More source changes than this fail the diff before anything else runs.
  std::optional<std::size_t> change_limit;
  // History walks at once; 24 when absent. 0 counts as 1: a walk must run.
  std::optional<std::size_t> history_concurrency;
  // Apply a source change even where the target already holds its content.
  bool force = false;
};

// Runs in the caller's task and spawns its diff producers and history walks.
// The caller must read `output` concurrently: a full channel suspends the
// operation. Errors: the state loads' and metadata reads' own; "source-side
// diff change count exceeds configured limit of {}"; a producer's error; a
// node that cannot be read or resolved while settling changes; "history-walk
// task failed" for a walk that ended abnormally, else the first walk's error;
// "3-way diff receiver dropped" when `output`'s receiver is gone.
asio::awaitable<state::StateResult<void>> compute_branch_three_way_diff(ThreeWayDiffRequest request,
                                                                        ThreeWaySender output);
// The same, sending every item as a value of a streaming producer's output.
asio::awaitable<state::StateResult<void>> compute_branch_three_way_diff(ThreeWayDiffRequest request,
                                                                        ThreeWayStreamSender output);

// The whole result as the merge reads it: the diff runs as a streaming
// producer (util::collect_stream) on the caller's executor, with the caller's
// execution context, while this task collects its items in arrival order.
// The diff's error is returned instead of the items; "streaming producer
// task did not finish" when the diff task was destroyed before it returned
// or this task was cancelled before the stream ended. An exception that
// escapes the diff is raised again here.
asio::awaitable<state::StateResult<std::vector<ThreeWayItem>>> collect_branch_three_way_diff(
    ThreeWayDiffRequest request);

// The node at `path` in `state` as a change side: its id, flags, address
// and mode. A path that names no node gives that id (0 or invalid) with
// flags, mode and address zero; so does a node whose record cannot be read
// (that error is dropped).
asio::awaitable<NodeChangeState> node_state_at_path(state::SharedChangeRepository repository, state::SharedState state,
                                                    PathValue path);

}  // namespace vossel::change
