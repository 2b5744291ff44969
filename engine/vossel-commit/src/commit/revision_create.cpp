/*
 * Turns a staged state into a stored revision and then makes that revision the branch's latest.
 * The first half settles the parents, separates unstaged changes and gives the state sweep two
 * callbacks, one for the tree pipeline and one for weaving branch history. It waits for the
 * tracked writes before it hands back a CreatedRevision. The second half takes that value, writes
 * the branch and anchor records in a fixed order and sets or clears the staged anchor. A dry run
 * skips the second half's records but still emits the committed event.
 */
#include "vossel/commit/revision_create.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/unstaged.hpp"
#include "vossel/commit/weave.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

std::string revision_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

// False when no execution context is current, so a stale parent is not moved without an explicit
// switch.
bool force_switch() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

// Without a current execution context this is false, and the commit is recorded for real.
bool dry_run() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// Works out the self-parent flag, moving a stale staged state onto the
// current revision when the force switch asks for it.
CommitOutcome<bool> settle_parents(const RevisionInput& in) {
  // The returned flag decides the commit base: true selects the staged state's own base, false the
  // reference hash recorded in the state. Only the forced path changes the staged state.
  state::State& staged = *in.staged;
  const state::Hash32 parent = staged.header().base_state;
  const auto other = state::read_state_other_parent(staged);
  // If no other parent can be read, the state does not count as a merge.
  const bool merge = other && *other == in.current_id;
  // With parent and current both at revision A, a reference of A gives false and a reference of B
  // gives true. A merge whose other parent is also A gives true in either case.
  if (parent == in.current_id) return merge || parent != in.reference;
  if (merge) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Merge of divergent branch history, other parent is current revision");
    return true;
  }
  // Tested before the cherry-pick case, so a forced commit moves a picked state as well. Its base
  // is then the current revision, hence the comparison with `current_id` and not with the old
  // parent.
  if (force_switch()) {
    state::rebase_state_onto_revision(staged, in.current_id);
    return in.current_id != in.reference;
  }
  if (state::state_is_picked_merge(staged)) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Cherry-pick, other parent is empty");
    return parent != in.reference;
  }
  // The base is neither current, merged with the current revision, forced nor picked, so
  // committing would pass over the current revision.
  return std::unexpected(CommitError::internal(kStaleParent));
}

// Whether dirty nodes survive in `s`: dirty marking sets `Dirty` on every
// ancestor of a marked node below the root (the root itself takes no marks),
// so the root's children tell.
asio::awaitable<CommitOutcome<bool>> dirty_nodes_remain(state::State& s, const state::StoreAccess& access) {
  auto finding = state::any_child_matches(s, access, state::ROOT_NODE, [](const state::Node& n) {
    return (n.flags & state::node_flags::Dirty) == state::node_flags::Dirty;
  });
  auto marked = co_await std::move(finding);
  if (!marked) co_return std::unexpected(CommitError(std::move(marked).error()).context("Failed deserializing state node block"));
  co_return *marked;
}

}  // namespace

// Level 0 turns pacing off, and levels above 1 ask for detail. An interval of 0 becomes 100 ms and
// other values are raised to at least 10: 3 gives 10, 250 stays 250. The statistics snapshot is
// taken here, at the time of the call.
std::optional<CommitPacing> commit_pacing_for(std::uint32_t event_level, std::uint32_t event_interval_ms) {
  if (event_level == 0) return std::nullopt;
  std::uint32_t interval = event_interval_ms;
  if (interval == 0) interval = 100;
  interval = std::max<std::uint32_t>(interval, 10);
  return CommitPacing{std::chrono::milliseconds(interval), event_level > 1, storage::engine_statistics().snapshot()};
}

asio::awaitable<CommitOutcome<CreatedRevision>> create_commit_revision(const RevisionInput& in,
                                                                      const CommitTreePipeline& pipeline) {
  // Held as a shared pointer for the whole coroutine, so the `access` reference stays valid across
  // each suspension.
  const std::shared_ptr<const state::StoreAccess> stores = in.access ? in.access : in.repository->access;
  const state::StoreAccess& access = *stores;
  // Comes first, so a refused parent ends the commit before unstaged changes are separated.
  auto self_parent = settle_parents(in);
  if (!self_parent) co_return std::unexpected(std::move(self_parent).error());

  auto separated = co_await separate_unstaged_changes(*in.staged, access, in.reference);
  if (!separated) co_return std::unexpected(std::move(separated).error());

  CreatedRevision created;
  // Saved before it is cleared: the stored revision carries no last sync, but
  // store_commit_as_branch_latest still needs the old value for its comparison.
  created.last_sync = state::read_state_last_sync(*in.staged);
  if (!state::is_zero_hash(created.last_sync)) state::set_state_last_sync(*in.staged, state::Hash32{});

  // Separate from `op.tracker` below. The pipeline gets this one by address, and its writes are
  // awaited further down.
  auto tracker = std::make_shared<write::WriteTracker>();
  bool identical_tree = false;
  state::StateResult<state::Hash32> stored = state::Hash32{};
  {
    state::CommitOperation op;
    op.new_state = in.staged;
    op.current_state = in.current;
    op.access = stores;
    op.force = force_switch();
    op.metadata = in.metadata;
    op.tracker = in.pacing && in.pacing->detailed ? state::WriteTracker::with_event_progress()
                                                  : std::make_shared<state::WriteTracker>();
    // Both callbacks capture locals by reference, so those must outlive `op`. They are declared
    // outside this block, and `op` is used up within it.
    op.fragment_files_and_rehash_tree = [&](state::CommitOperation&) -> asio::awaitable<state::StateResult<void>> {
      CommitTreeInput tree{in.repository.get(), in.staged,       in.current,   in.root,       *self_parent,
                           &tracker,            in.pacing,       in.link_messages, in.operation, in.access,
                           in.link_nodes,       in.filter,       in.records,      in.exposed};
      auto done = co_await pipeline(tree);
      if (!done) co_return std::unexpected(state::StateErrorSet(std::move(done).error()));
      co_return state::StateResult<void>{};
    };
    op.weave_branch_history = [&](state::CommitOperation& o) -> asio::awaitable<state::StateResult<void>> {
      co_return co_await weave_branch_history(*o.access, *o.new_state, WeaveOptions{.self_parent = *self_parent});
    };
    stored = co_await state::commit_sweep_and_store_state(op);
    // Copied out while `op` still exists; the error choice below depends on it.
    identical_tree = op.refused_identical_tree;
  }

  // Every registered write is awaited, also after a failed store.
  auto uploads = co_await write::await_all(std::move(tracker));
  // The store's error is reported ahead of an upload error when both happened.
  if (!stored) {
    // Only the identical-tree refusal means nothing to commit: a layered
    // commit clears a layer's staged state on it.
    if (identical_tree)
      co_return std::unexpected(CommitError::make(error_set::NothingStaged{}));
    co_return std::unexpected(CommitError(std::move(stored).error()));
  }
  // A failed upload fails the commit even if the state itself was stored, since the caller would
  // otherwise publish a revision whose content is incomplete.
  if (!uploads) co_return std::unexpected(CommitError(std::move(uploads).error()).context(kBackgroundUploadFailed));

  created.id = *stored;
  created.state = in.staged;
  // Copied after the store. The second half may later give the state object a new base, and this
  // copy keeps the revision's own parents and number.
  created.header = in.staged->header();
  co_return created;
}

// Expects the value from a successful create_commit_revision. The first failing step ends the
// sequence with its error, leaving records written before it in place, and no committed event is
// emitted.
asio::awaitable<CommitOutcome<void>> store_commit_as_branch_latest(const BranchLatestInput& in) {
  const repository::Repository& repository = *in.repository;
  const CreatedRevision& created = *in.created;
  if (!dry_run()) {
    // Each record reaches the disk after what it names: the revision's blocks
    // before "branch-head", and "branch-head" before the anchors. A process
    // killed anywhere in between leaves the old revision everywhere, or the
    // new one as the branch latest with the anchors still on the old one,
    // which a sync brings in line; never an anchor ahead of its branch, nor a
    // record naming blocks that were lost.
    constexpr std::string_view kStoreLatest = "Failed to store current branch latest";
    auto blocks = co_await repository::flush_repository_stores(repository.record->stores, kStoreLatest);
    if (!blocks) co_return std::unexpected(CommitError(std::move(blocks).error()));
    const branch::RepositoryHandle handle = branch_handle_of(repository);
    // The expected head goes along with the new id, so the branch store knows which latest
    // revision this commit was built on.
    auto latest = co_await branch::store_branch_latest(handle, in.branch, in.expected_head, created.id);
    if (!latest) co_return std::unexpected(CommitError(std::move(latest).error()).context(kStoreLatest));
    auto head_durable = co_await repository.record->stores.mutable_store->flush(true, false);
    if (!head_durable)
      co_return std::unexpected(
          CommitError(repository::RepositoryError(std::move(head_durable).error())).context(kStoreLatest));

    auto anchored = co_await repository::store_current_anchor(repository, created.id);
    if (!anchored)
      co_return std::unexpected(CommitError(std::move(anchored).error()).context("Failed to serialize current revision anchor"));

    if (repository.provider().holds_whole_revisions()) {
      auto flushed = co_await repository::flush_repository_stores(repository.record->stores, "flushing the commit");
      // Logged, not returned: the branch latest and the current anchor already name the new
      // revision by now.
      if (!flushed)
        VOSSEL_LOG(base::kLogError, kCommitLogTarget,
                   "The filesystem provider did not take revision " + revision_hex(created.id) +
                       " as committed: " + flushed.error().display());
    }

    // Applies only when the staged state's last sync was the current revision. The zero test comes
    // first because two zero ids would otherwise compare equal and count as a match.
    if (!state::is_zero_hash(in.current_id) && created.last_sync == in.current_id)
      co_await branch::store_branch_last_sync(handle, in.branch, created.header.base_state);

    state::State& next = *created.state;
    // Looked up on the committed state itself, which tells whether changes outside this commit are
    // still waiting to be staged.
    auto remain = co_await dirty_nodes_remain(next, *repository.access);
    if (!remain) co_return std::unexpected(std::move(remain).error());
    if (*remain) {
      VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Dirty nodes remain after commit, preserving in new staged anchor");
      // The revision's own object becomes the next staged state, based on it.
      state::base_state_on_reference(next, created.id);
      auto staged = co_await state::store_state(next, *repository.access);
      if (!staged)
        co_return std::unexpected(CommitError(std::move(staged).error()).context("Failed to serialize staged revision state"));
      auto staged_anchor = co_await repository::store_staged_anchor(repository, *staged);
      if (!staged_anchor)
        co_return std::unexpected(CommitError(std::move(staged_anchor).error()).context("Failed to serialize staged anchor"));
    } else {
      // A zero hash as staged anchor means that no staged state is left over.
      auto cleared = co_await repository::store_staged_anchor(repository, state::Hash32{});
      if (!cleared)
        co_return std::unexpected(CommitError(std::move(cleared).error()).context("Failed to serialize staged anchor"));
    }
  }

  // Reached in a dry run too. Parents and number come from the header copy in `created`, so the
  // new base given to the state above does not show in the event.
  emit_revision_committed(repository.id(), in.branch, created);
  co_return CommitOutcome<void>{};
}

void emit_revision_committed(const state::RepositoryId& repository, const branch::BranchId& branch,
                             const CreatedRevision& created) {
  storage::RevisionCommittedEvent event;
  event.repository = repository;
  event.branch = branch;
  event.revision = created.id;
  event.revision_number = created.header.revision_number;
  event.parent = created.header.base_state;
  event.other_parent = created.header.second_state;
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::RevisionCommitted, event));
}

}  // namespace vossel::commit
