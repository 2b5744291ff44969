/*
 * Runs a branch revision merge around steps that the caller supplies as callables, and holds small
 * helpers for its diff results. For a sync, the common revision is found first, then the three-way
 * diff is run and sorted, and both are bound into the core merge that start_branch_revision_merge
 * calls between its start and end events. Only a conflicting result has its base, source and
 * target states opened. The remaining functions re-path a change for another state, check a link's
 * remote branch and test two revisions for divergence.
 */
#include "vossel/link/revision_merge_steps.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/engine_events.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

// The array length is deduced, so repository ids, branch ids and revision hashes can share one
// helper.
template <std::size_t N>
std::string merge_hex(const std::array<std::uint8_t, N>& bytes) {
  return error_set::to_lower_hex(bytes.data(), bytes.size());
}

// The context text is what tells the three endpoints apart when one of them fails to open.
asio::awaitable<StateResult<state::SharedState>> open_endpoint(const state::StoreAccess& access,
                                                               const state::Hash32& address, const char* context) {
  auto opened = co_await state::open_state_header(access, address);
  if (!opened) co_return std::unexpected(std::move(opened).error().context(context));
  co_return *opened;
}

// The node's path in `state`, none when it has none.
asio::awaitable<StateResult<std::optional<std::string>>> node_path_in(state::State& state,
                                                                      const state::StoreAccess& access, NodeId node) {
  // Having no path is a successful empty result, kept apart from a read error. It arises for the
  // invalid node, for a block index beyond the tree and when no path can be built.
  if (node == state::INVALID_NODE) co_return std::optional<std::string>{};
  // A record of another state may name a node past this state's blocks: it
  // has no path here, which is not a damaged state.
  auto tree = co_await state::load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  if (state::block_index_of(node) >= tree->block_count) co_return std::optional<std::string>{};
  auto built = co_await state::build_node_path(state, access, node, state::ROOT_NODE);
  if (!built) co_return std::unexpected(std::move(built).error());
  if (!*built) co_return std::optional<std::string>{};
  co_return std::optional<std::string>((*built)->display);
}

}  // namespace

// A failing core returns before the end event, so a start event may stand without a matching end.
// The core must deliver a non-null merged state, because its header is read straight away.
asio::awaitable<StateResult<RevisionMergeResult>> start_branch_revision_merge(const RevisionMergeRequest& request,
                                                                             const CoreMerge& core) {
  VOSSEL_LOG(base::kLogInfo, kMergeLogTarget,
             "Starting merge of branch " + merge_hex(request.branch) + " revision " + merge_hex(request.revision));
  storage::emit_engine_event(storage::make_engine_event(static_cast<storage::EngineEventKind>(kMergeStartEvent),
                                                        MergeStartEvent{request.branch, request.revision, request.value}));
  const bool same_branch = request.branch == request.second_branch;
  auto merged = co_await core(request, same_branch);
  if (!merged) co_return std::unexpected(std::move(merged).error());

  RevisionMergeResult result;
  result.core = std::move(*merged);
  result.merged = result.core.merged;
  const state::StateHeader header = result.merged->header();
  // The conflict state is taken from the merged state's own header flags, not from a separate
  // result of the core.
  result.conflicts = (header.flags & kStateFlagConflicts) != 0;
  storage::emit_engine_event(storage::make_engine_event(
      static_cast<storage::EngineEventKind>(kMergeEndEvent),
      MergeEndEvent{result.core.ids, result.core.flag, state::read_state_reference_hash(*result.merged), result.conflicts}));
  // Without conflicts base, source and target stay unset, so callers must look at conflicts before
  // using them.
  if (!result.conflicts) co_return result;

  // The callback is optional, and it runs after the end event and before the endpoints are opened.
  // It has therefore already run if one of them cannot be opened.
  if (result.core.report_conflicts) result.core.report_conflicts();
  const state::StoreAccess& access = *request.access;
  auto base = co_await open_endpoint(access, result.core.diff_base, "deserializing diff base state");
  if (!base) co_return std::unexpected(std::move(base).error());
  auto source = co_await open_endpoint(access, result.core.diff_source, "deserializing diff source state");
  if (!source) co_return std::unexpected(std::move(source).error());
  auto target = co_await open_endpoint(access, result.core.diff_target, "deserializing diff target state");
  if (!target) co_return std::unexpected(std::move(target).error());
  result.base = *base;
  result.source = *source;
  result.target = *target;
  co_return result;
}

// Sorts the changes in place before handing the plan on, so later steps see one order whatever
// order the diff produced. The conflicts keep the order they came in.
asio::awaitable<StateResult<MergePlan>> run_diff3_merge_step_b(const ThreeWayRun& run) {
  auto plan = co_await run();
  if (!plan) co_return std::unexpected(std::move(plan).error().context("running diff3 for merge"));
  VOSSEL_LOG(base::kLogDebug, kMergeLogTarget,
             "Branch diff found " + std::to_string(plan->changes.size()) + " changes and " +
                 std::to_string(plan->conflicts.size()) + " conflicts");
  state::sort_change_records(plan->changes);
  co_return std::move(*plan);
}

// The search and the diff both finish before start_branch_revision_merge is entered, so a failure
// in either returns before the start event is emitted.
asio::awaitable<StateResult<RevisionMergeResult>> merge_branch_revision_for_sync(const RevisionMergeRequest& request,
                                                                                const CommonRevisionSearch& common,
                                                                                const ThreeWayRun& plan,
                                                                                const PlannedCoreMerge& core) {
  auto found = co_await common();
  if (!found) co_return std::unexpected(std::move(found).error());
  auto planned = co_await run_diff3_merge_step_b(plan);
  if (!planned) co_return std::unexpected(std::move(planned).error());
  const state::Hash32 common_revision = *found;
  const MergePlan merge_plan = std::move(*planned);
  // Adapts the four-argument core to the two-argument form. It captures by reference, which holds
  // because this coroutine's frame, with common_revision and merge_plan in it, stays alive until
  // the awaited merge is done.
  CoreMerge with_plan = [&](const RevisionMergeRequest& r, bool same) { return core(r, same, common_revision, merge_plan); };
  co_return co_await start_branch_revision_merge(request, with_plan);
}

// Rewrites a change's paths to where its nodes sit in the given state. An empty result means the
// node has no path there, so the change cannot be expressed in that state. The passed change is
// left as it was, since the edits go to a copy.
asio::awaitable<StateResult<std::optional<state::NodeChange>>> repath_merge_change(const state::NodeChange& change,
                                                                                  state::State& state,
                                                                                  const state::StoreAccess& access) {
  // A deletion has no node on the new side, so the old side's node is looked up instead.
  const bool has_new = change.to.mapping.node != state::INVALID_NODE;
  const NodeId node = has_new ? change.to.mapping.node : change.from.mapping.node;
  auto path = co_await node_path_in(state, access, node);
  if (!path) co_return std::unexpected(std::move(path).error());
  if (!*path) co_return std::optional<state::NodeChange>{};
  state::NodeChange copy = change;
  const auto value = path::VosselPath::from_display(**path);
  copy.to.mapping.path = value;
  copy.from.mapping.path = value;
  // Only a move can have two different paths. If the new node sits at "b/x" and the old one at
  // "a/x", to gets "b/x" and from is changed from "b/x" to "a/x". An old node without a path gives
  // an empty from path.
  if (copy.action == state::change_action::Move) {
    auto old_path = co_await node_path_in(state, access, change.from.mapping.node);
    if (!old_path) co_return std::unexpected(std::move(old_path).error());
    copy.from.mapping.path = path::VosselPath::from_display(old_path->value_or(std::string{}));
  }
  co_return std::optional<state::NodeChange>(std::move(copy));
}

asio::awaitable<LinkRemoteBranch> check_link_remote_branch(const LinkListEntry& entry, const RemoteBranchQuery& query) {
  // Decided from the entry alone, so the query is not run for a link that does not follow.
  if ((entry.flags & kAutoFollowDisabled) != 0) co_return LinkRemoteBranch::AutoFollowDisabled;
  auto found = co_await query();
  co_return found ? LinkRemoteBranch::Present : LinkRemoteBranch::MissingOrUnreachable;
}

// Conflicts count as divergence even when the change list is empty. A failed diff also answers
// true, so an unknown state is not reported as equal. The endpoints serve only the warning text.
asio::awaitable<bool> link_has_content_divergence(const DivergenceEndpoints& endpoints, const ThreeWayRun& diff3) {
  auto plan = co_await diff3();
  if (plan) co_return !plan->changes.empty() || !plan->conflicts.empty();
  VOSSEL_LOG(base::kLogWarn, kLinkLogTarget,
             "link_has_content_divergence: diff3 failed for repo " + merge_hex(endpoints.repository) +
                 ", source revision " + merge_hex(endpoints.source_revision) + " on branch " +
                 merge_hex(endpoints.source_branch) + ", current revision " + merge_hex(endpoints.current_revision) +
                 " on branch " + merge_hex(endpoints.current_branch) + ". Assuming divergence. Cause: " +
                 plan.error().display());
  co_return true;
}

}  // namespace vossel::link
