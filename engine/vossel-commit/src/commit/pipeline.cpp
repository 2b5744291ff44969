/*
 * Runs the tree half of a commit. A walk over the staged tree sends nodes through a channel to a
 * fragmenting task; once both succeed, the deletion step runs, directories are rehashed, the
 * root's hash moves into the tree header and the delta block is written. The steps pass data on
 * through one shared delta buffer and two deletion lists. Their order matters, because rehashing
 * fails on nodes still dirty or marked as deleted. An error at one step ends the sequence there.
 */
#include "vossel/commit/pipeline.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/commit/fragment.hpp"
#include "vossel/commit/rehash.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using Result = CommitResult<void>;
using Outcome = state::TaskGroup<Result>::Outcome;

bool is_zero(const state::Hash32& hash) {
  return std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; });
}

// Runs the walk and the fragmenting task together and gives their combined
// outcome once both have ended.
asio::awaitable<Result> walk_and_fragment(const PipelineInputs& inputs, std::shared_ptr<DeltaBuffer> delta,
                                          std::shared_ptr<DeletionList> deleted,
                                          std::shared_ptr<DeletionList> below_deleted) {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = storage::make_bounded_channel<NodeChannelItem>(kNodeChannelCapacity);

  auto walk = std::make_shared<WalkContext>();
  walk->access = inputs.access;
  walk->staged = inputs.staged;
  walk->sender = std::move(sender);
  // Copied, not moved: the fragment context below takes the last local reference to the same
  // buffer.
  walk->delta = delta;
  walk->deleted = std::move(deleted);
  walk->below_deleted = std::move(below_deleted);
  walk->progress = inputs.progress;
  walk->walk_limit = state::SubtreeTaskBudget::create(kWalkTaskPermits);
  walk->operation = inputs.operation;
  walk->suppress_side_effects = inputs.suppress_side_effects;
  walk->commit_link_node = inputs.commit_link_node;
  walk->exposed = inputs.exposed;

  auto fragment = std::make_shared<FragmentContext>();
  fragment->access = inputs.access;
  fragment->operation = inputs.operation;
  // An unset filter becomes one that admits everything, so the fragment context holds a usable
  // filter either way.
  fragment->filter = inputs.filter ? inputs.filter : state::admit_all_filter();
  fragment->delta = std::move(delta);
  fragment->progress = inputs.progress;
  fragment->tracker = inputs.tracker;
  fragment->suppress_side_effects = inputs.suppress_side_effects;
  fragment->records = inputs.records;

  // One group per task keeps the two outcomes apart, which the ranking in
  // combine_recursion_outcomes needs.
  state::TaskGroup<Result> walk_task(executor);
  state::TaskGroup<Result> fragment_task(executor);
  // Only the walk's tasks hold the sender from here on: when the last of
  // them ends, the fragmenting task's intake ends.
  walk_task.spawn(walk_staged_tree(std::move(walk), inputs.root, path::empty_vossel_path_value()));
  // Must be spawned before the walk is awaited: this task holds the only receiver, so a walk
  // waiting on a full channel could not go on without it.
  fragment_task.spawn(fragment_staged_files(std::move(fragment), std::move(receiver)));

  // next() gives none only once every task was taken; each group holds one.
  Outcome walked;
  // `walked` stays empty when the task ended without a result; the combining step turns that into
  // an error.
  if (auto taken = co_await walk_task.next()) walked = std::move(*taken);
  Outcome fragmented;
  if (auto taken = co_await fragment_task.next()) fragmented = std::move(*taken);
  co_return combine_recursion_outcomes(std::move(walked), std::move(fragmented));
}

}  // namespace

// A missing outcome outranks any error, and a fragmenting error outranks a walk error. With an
// error in both, the fragmenting one is returned; with no walk outcome and a fragmenting error,
// the result is the general task failure.
CommitResult<void> combine_recursion_outcomes(std::optional<CommitResult<void>> walk,
                                              std::optional<CommitResult<void>> fragment) {
  if (!walk) return std::unexpected(recursion_task_failed());
  if (!fragment) return std::unexpected(recursion_task_failed());
  if (!*fragment) return std::move(*fragment);
  if (!*walk) return std::move(*walk);
  return Result{};
}

// Picks the revision that deletions are worked out against: the staged state's own base when
// `self_parent` is set, otherwise the reference hash recorded in the state.
CommitBase choose_commit_base(const state::State& staged, bool self_parent) {
  CommitBase base;
  base.mode = self_parent ? CommitBaseMode::SelfParent : CommitBaseMode::ReferenceState;
  base.id = self_parent ? staged.header().base_state : state::read_state_reference_hash(staged);
  // Overrides either mode, so a zero id and NoBase go together.
  if (is_zero(base.id)) base.mode = CommitBaseMode::NoBase;
  return base;
}

// Moves the root's hash and size out of its node into the tree header. The rehash must have run
// just before, since this call zeroes both in the node and a second call would carry those zeros
// over. The table lock and the block lock are never held together, and neither is held across a
// co_await, after which the coroutine may be on another thread.
asio::awaitable<CommitResult<void>> update_tree_root_hash(state::State& staged, const state::StoreAccess& access) {
  state::SharedNodeBlock root;
  {
    // Shared mode is enough to take a handle; that handle keeps the block alive once the lock is
    // gone.
    std::shared_lock table(staged.table_lock);
    if (!staged.table.blocks.empty()) root = staged.table.blocks.front().lock();
  }
  // With no root block in memory there is nothing to move, which counts as success.
  if (!root) co_return Result{};
  state::Hash32 hash{};
  std::uint64_t size = 0;
  bool queue = false;
  {
    std::unique_lock guard(root->lock);
    auto& content = root->content;
    // Read ahead of the edit, so that it tells how the block was found.
    queue = !content.dirty;
    state::Node node = content.image.node(state::slot_of(state::ROOT_NODE));
    // Only the first 32 bytes are the hash; the rest of the address stays in the node.
    std::copy(node.address.begin(), node.address.begin() + 32, hash.begin());
    size = node.size;
    std::fill(node.address.begin(), node.address.begin() + 32, 0);
    node.size = 0;
    content.image.set_node(state::slot_of(state::ROOT_NODE), node);
    content.touch();
  }
  // Queued only when found unmodified, as every edit does: whether the
  // state changed is the tree header's to say.
  if (queue) state::queue_dirty_node_block(staged, root, 0);

  auto tree = co_await state::load_state_tree_header(staged, access);
  if (!tree) co_return std::unexpected(CommitError(std::move(tree).error()));
  bool changed = false;
  {
    std::unique_lock table(staged.table_lock);
    // Loaded above and never dropped once installed.
    auto& held = *staged.table.tree;
    // An equal hash leaves the state unmarked. Size needs no test of its own, because each child's
    // size goes into the directory hash.
    if (held.reserved_address != hash) {
      held.reserved_address = hash;
      held.reserved_b = size;
      held.flags |= state::kTreeFlagDirty;
      changed = true;
    }
  }
  if (changed) staged.mark_dirty();
  co_return Result{};
}

// `inputs` is taken by value so that it lives in this coroutine's frame, where the references
// below and the helper tasks can rely on it until the end.
asio::awaitable<CommitResult<void>> fragment_files_and_rehash_tree(PipelineInputs inputs) {
  VOSSEL_LOG(base::kLogWarn, kCommitLogTarget, "Fragmenting files and updating tree hashes");
  state::State& staged = *inputs.staged;
  const state::StoreAccess& access = *inputs.access;
  const CommitBase base = choose_commit_base(staged, inputs.self_parent);

  auto delta = std::make_shared<DeltaBuffer>();
  auto deleted = std::make_shared<DeletionList>();
  auto below_deleted = std::make_shared<DeletionList>();
  // Without a period the pipeline runs silently: no start event, no ticker, no end event.
  const bool with_events = inputs.progress_period.has_value();
  if (with_events)
    storage::emit_engine_event(
        storage::make_engine_event(storage::EngineEventKind::CommitPipelineStart, std::uint32_t{0}));

  std::optional<storage::PeriodicTicker> ticker;
  if (with_events)
    ticker.emplace(start_commit_progress(co_await asio::this_coro::executor, *inputs.progress_period, inputs.progress));

  Result recursed = co_await walk_and_fragment(inputs, delta, deleted, below_deleted);
  // Deletions wait for both tasks to succeed, as they read the lists and the delta buffer that
  // those tasks were given.
  if (recursed) {
    const DeletionStep step = inputs.commit_deletions ? inputs.commit_deletions : DeletionStep(commit_deletions);
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    DeletionStepInputs deletions{staged, access, base, *deleted, *below_deleted, *delta, *inputs.progress};
    recursed = co_await step(deletions);
  }
  // Stopped before the error check, so a failed run ends its ticker too, and before the end event,
  // so that periodic reports do not trail it.
  if (ticker) co_await ticker->stop();
  if (!recursed) co_return recursed;
  inputs.progress->finished.store(true, std::memory_order_relaxed);
  if (with_events) emit_commit_progress(storage::EngineEventKind::CommitPipelineEnd, *inputs.progress);
  // The caller's hook sees the filled delta and may end here with success; directory hashes, tree
  // header and delta block are then left untouched.
  if (inputs.stop_before_rehash && inputs.stop_before_rehash(*delta)) co_return Result{};

  // Starts at the root, which is rehashed whatever its flags, and writes the new hash into the
  // root node for the next step to collect.
  if (auto rehashed = co_await rehash_directory(access, staged, state::ROOT_NODE); !rehashed) co_return rehashed;
  if (auto moved = co_await update_tree_root_hash(staged, access); !moved)
    co_return std::unexpected(std::move(moved).error().context(kFailedToUpdateRootHash));
  VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Rehashed merkle tree");
  co_return co_await write_commit_delta_block(access, staged, *delta);
}

}  // namespace vossel::commit
