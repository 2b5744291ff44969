/*
 * Clears status marks on nodes and takes nodes out of the tree. Clearing a node's Dirty mark
 * climbs to its ancestors, clears those whose children are all clean, and marks one again if a
 * child turned dirty in between. Discarding unlinks the node from its parent's child chain: a
 * file's slot is freed at once, while a directory is flagged and the nodes below it are then
 * walked by a tree of tasks. Chains are read without locks, so an edit locks the blocks concerned,
 * checks the links again and starts over if they changed. No block lock is held across a
 * suspension.
 */
#include <asio/this_coro.hpp>
#include <cstdio>
#include <string>

#include "vossel/defrag/task_set.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// Compares the four masked bits 0, 1, 3 and 15 with Dirty. A masked bit outside Dirty makes the
// answer no, while flags outside the mask have no say.
bool is_plain_dirty_directory(std::uint16_t flags) { return (flags & 0x800B) == node_flags::Dirty; }

std::string hex_flags(std::uint16_t flags) {
  // Sixteen bits give at most "0xffff", six characters plus the terminator, so the text is never
  // cut.
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", flags);
  return text;
}

}  // namespace

StateErrorSet discard_met_node_error(NodeId node, NodeId parent) {
  return internal_error("Discard met node " + std::to_string(node) + " below " + std::to_string(parent) +
                        ", freed or taken already");
}

// Walks the child chain node by node without holding a lock in between. A child that is dirty,
// discarded or filed under another parent gives false, and so does a loop, so an uncertain chain
// counts as not clean and the caller keeps the mark. A failed read is an error; an empty chain is
// clean.
asio::awaitable<StateResult<bool>> scan_children_clean(State& state, const StoreAccess& access, NodeId directory) {
  auto record = co_await read_state_node(state, access, directory);
  if (!record) co_return std::unexpected(std::move(record).error());
  CycleDetector detector;
  for (NodeId c = record->child; !is_no_node(c);) {
    if (detector.step(c)) co_return false;
    auto child = co_await read_state_node(state, access, c);
    if (!child) co_return std::unexpected(std::move(child).error());
    if ((child->flags & (node_flags::Dirty | node_flags::Discarded)) != 0 || child->parent != directory) co_return false;
    c = child->sibling;
  }
  co_return true;
}

// ClearStaged changes the node alone. RecheckAncestors skips the node's own step and starts the
// climb at the node itself; otherwise the node's Dirty mark goes first and the climb starts at its
// parent.
asio::awaitable<StateResult<void>> clear_state_node(State& state, const StoreAccess& access, NodeId node,
                                                    ClearMode mode) {
  using namespace node_flags;
  if (is_no_node(node)) co_return StateResult<void>{};
  NodeId a = node;
  if (mode != ClearMode::RecheckAncestors) {
    auto block = co_await get_state_node_block(state, access, block_index_of(node));
    if (!block) co_return std::unexpected(std::move(block).error());
    bool was_dirty = true;
    bool changed = false;
    {
      std::unique_lock guard((*block)->lock);
      auto& image = (*block)->content.image;
      Node n = image.node(slot_of(node));
      const Node before = n;
      if (mode == ClearMode::ClearStaged) {
        // While Dirty stays, bits 5 to 9 are kept and bits 4 and 10 to 14 go. Without Dirty, bits
        // 0 to 2 and 15 are all that can remain.
        n.flags &= (n.flags & Dirty) != 0 ? 0x83EF : 0x8007;
      } else {
        n.flags &= static_cast<std::uint16_t>(~Dirty);
        // Bits 3 to 9 go once neither mark is left; a node that is still Staged keeps them, apart
        // from Dirty.
        if ((n.flags & Staged) == 0) n.flags &= 0xFC07;
        n.ext_flags = 0;
      }
      a = n.parent;
      // An unchanged record is not written back, so its block is neither touched nor queued.
      if (n != before) {
        image.set_node(slot_of(node), n);
        // Has to be read before touch(), since the earlier state decides whether the block is
        // queued below.
        was_dirty = (*block)->content.dirty;
        (*block)->content.touch();
        changed = true;
      }
    }
    // Placed after the guard's scope, so the block lock is already released when the block is
    // queued.
    if (changed && !was_dirty) queue_dirty_node_block(state, *block, block_index_of(node));
    if (mode == ClearMode::ClearStaged) co_return StateResult<void>{};
  }
  CycleDetector detector;
  while (!is_no_node(a)) {
    if (detector.step(a)) co_return std::unexpected(hierarchy_error(a, node, detector.remembered_node));
    auto record = co_await read_state_node(state, access, a);
    if (!record) co_return std::unexpected(std::move(record).error());
    // The climb ends without error at an ancestor that is already clean or has another of the
    // masked bits set.
    if (!is_plain_dirty_directory(record->flags)) co_return StateResult<void>{};
    auto clean = co_await scan_children_clean(state, access, a);
    if (!clean) co_return std::unexpected(std::move(clean).error());
    if (!*clean) co_return StateResult<void>{};

    auto block = co_await get_state_node_block(state, access, block_index_of(a));
    if (!block) co_return std::unexpected(std::move(block).error());
    NodeId parent = INVALID_NODE;
    bool was_dirty = true;
    {
      std::unique_lock guard((*block)->lock);
      auto& image = (*block)->content.image;
      Node n = image.node(slot_of(a));
      // Tested again under the lock, as the scan suspends and the flags may have changed since
      // they were read.
      if (!is_plain_dirty_directory(n.flags)) co_return StateResult<void>{};
      n.flags &= static_cast<std::uint16_t>(~Dirty);
      n.ext_flags = 0;
      // Bits 0, 1, 3 and 15 are already zero here, through the test above and the clearing of
      // Dirty. The mask therefore drops bits 4 to 9 and keeps bits 2 and 10 to 14.
      if ((n.flags & Staged) == 0) n.flags &= 0x7C04;
      image.set_node(slot_of(a), n);
      // The way up is taken from the record under the lock, not from the copy read before the
      // scan.
      parent = n.parent;
      was_dirty = (*block)->content.dirty;
      (*block)->content.touch();
    }
    if (!was_dirty) queue_dirty_node_block(state, *block, block_index_of(a));

    // A child marked dirty after the first scan must not be hidden by the clear.
    auto again = co_await scan_children_clean(state, access, a);
    // A failed scan is treated like a dirty child: it cannot show that the directory is clean, so
    // the mark is put back in that case too.
    if (again && *again) {
      a = parent;
      continue;
    }
    state.remarks.fetch_add(1, std::memory_order_relaxed);
    MarkRequest request;
    request.node = a;
    request.dirty = MarkPart{Dirty, false};
    // The request is not forced, so it climbs over the ancestors that were cleared and stops at
    // the first one that is still dirty.
    auto remarked = co_await mark_node_and_ancestors(state, access, request);
    // Counted before the scan's error is returned: the re-mark ran either way.
    const bool met_discarded = !remarked && remarked.error().is<error_set::NodeNotFound>();
    // A directory discarded meanwhile has no mark worth restoring, so this outcome is counted but
    // does not fail the clear.
    if (met_discarded) state.remarks_met_discarded.fetch_add(1, std::memory_order_relaxed);
    if (!again) co_return std::unexpected(std::move(again).error());
    if (!remarked && !met_discarded) co_return std::unexpected(std::move(remarked).error());
    co_return StateResult<void>{};
  }
  co_return StateResult<void>{};
}

// Takes the node out of its parent's child chain and, depending on the mode, flags or frees it in
// the same locked step. `record` is a copy the caller made earlier. The parent it names is the one
// searched, and the node's live record must still agree with it once the locks are held.
asio::awaitable<StateResult<void>> unlink_discarded_node(State& state, const StoreAccess& access, NodeId node,
                                                         const Node& record, const SharedNodeBlock& node_block,
                                                         UnlinkMode mode, FreedCounts& counts,
                                                         UnlinkBlockCache& cache) {
  const NodeId parent = record.parent;
  // The root is a valid parent, so the parent is compared with INVALID_NODE instead of being
  // passed to is_no_node, which covers the root as well.
  if (is_no_node(node) || parent == INVALID_NODE) co_return std::unexpected(hierarchy_error(node, parent, parent));
  SharedNodeBlock parent_block;
  if (block_index_of(parent) == block_index_of(node)) {
    parent_block = node_block;
  } else if (cache.block && cache.index == block_index_of(parent)) {
    parent_block = cache.block;
  } else {
    auto got = co_await get_state_node_block(state, access, block_index_of(parent));
    if (!got) co_return std::unexpected(std::move(got).error());
    parent_block = *got;
    // Kept in the caller's cache, so that a further unlink with a parent in the same block needs
    // no lookup.
    cache = {block_index_of(parent), parent_block};
  }
  std::optional<storage::AsyncMutex::Guard> permit;
  // Taken before the block locks because waiting for it suspends. It lives outside the loop and so
  // stays held over all attempts, until after the slot is freed. Flagging frees nothing and needs
  // no permit.
  if (mode == UnlinkMode::FreeSlot) {
    auto taken = co_await acquire_node_allocation_permit(state);
    if (!taken) co_return std::unexpected(std::move(taken).error());
    permit.emplace(std::move(*taken));
  }

  for (std::uint32_t attempt = 0; attempt < kMaxEditAttempts; ++attempt) {
    // Find the link that names the node: the parent's `child` or a sibling's.
    NodeId holder = parent;
    SharedNodeBlock holder_block = parent_block;
    // The record and its generation come from one snapshot. Comparing the generation later tells
    // whether the chain was edited during the walk.
    const auto [p, generation] = read_node_slot_snapshot(*parent_block, slot_of(parent));
    bool chain_moved = false;
    // If the node is the first child, the parent itself holds the link and no walk is needed.
    if (p.child != node) {
      CycleDetector detector;
      NodeId c = p.child;
      for (;;) {
        // A chain edited during this lock-free walk can seem to lack the node
        // or to loop; only an unchanged chain is judged.
        const bool ended = is_no_node(c);
        const bool looped = !ended && detector.step(c);
        if ((ended || looped) && parent_block->generation(slot_of(parent)) != generation) {
          chain_moved = true;
          break;
        }
        // With the generation unmoved, the end of the chain shows that the chain as walked lacks
        // the node, and another walk would find the same.
        if (ended) {
          const std::string chain = co_await collect_child_chain(state, access, parent);
          co_return std::unexpected(internal_error(
              "Discard hierarchy broken: node " + std::to_string(node) + " (parent=" + std::to_string(parent) +
              ", sibling_in_node=" + std::to_string(record.sibling) + ", flags=" + hex_flags(record.flags) +
              ") not in parent.child chain (observed: " + chain + ")"));
        }
        if (looped) co_return std::unexpected(hierarchy_error(c, parent, c));
        auto got = co_await get_state_node_block(state, access, block_index_of(c));
        if (!got) co_return std::unexpected(std::move(got).error());
        // The chain is linked one way, so the walk looks for the predecessor: in the chain 5, 8, 3
        // with node 8 it stops at c = 5.
        if (copy_node_record(**got, slot_of(c)).sibling == node) {
          holder = c;
          holder_block = *got;
          break;
        }
        c = copy_node_record(**got, slot_of(c)).sibling;
      }
    }
    if (chain_moved) continue;

    // Two or all three of these can be the same block; lock_node_blocks locks it once.
    std::array<BlockToLock, kMaxLockedBlocks> wanted{};
    wanted[0] = {block_index_of(holder), holder_block};
    wanted[1] = {block_index_of(node), node_block};
    wanted[2] = {block_index_of(parent), parent_block};
    auto locks = lock_node_blocks(wanted);
    auto& node_content = *locks.content_of(node);
    auto& holder_image = locks.content_of(holder)->image;
    // Both records are read again here, because the walk's copies were made before the locks were
    // held.
    Node n = node_content.image.node(slot_of(node));
    Node h = holder_image.node(slot_of(holder));
    // A holder discarded since the walk read it still names the node, but
    // its predecessor now does too: rewriting it would leave the node linked.
    const bool intact =
        n.parent == parent && !n.is_discarded() &&
        (holder == parent ? h.child == node : (h.sibling == node && h.parent == parent && !h.is_discarded()));
    if (!intact) {
      // Every edit of the parent's chain moves its counter. Unmoved, the chain
      // is the one walked, and the holder is damaged rather than stale: each
      // further attempt would find it again and end in `SlowDown`.
      const bool chain_unchanged = parent_block->generation(slot_of(parent)) == generation;
      unlock_node_blocks_unchanged(std::move(locks));
      // The node itself is judged first: if it was discarded or moved meanwhile, searching this
      // parent again cannot succeed.
      if (n.is_discarded() || n.parent != parent) co_return std::unexpected(discard_met_node_error(node, parent));
      if (chain_unchanged && holder != parent && h.sibling == node) {
        if (h.parent != parent) co_return std::unexpected(hierarchy_error(holder, parent, h.parent));
        if (h.is_discarded()) co_return std::unexpected(discard_met_node_error(holder, parent));
      }
      continue;
    }
    // The link that named the node now names its successor: 5, 8, 3 becomes 5, 3. If 8 came first,
    // the parent's child becomes 3, and if 8 came last, the chain ends at its predecessor.
    if (holder == parent)
      h.child = n.sibling;
    else
      h.sibling = n.sibling;
    holder_image.set_node(slot_of(holder), h);
    locks.mark_modified(holder);
    // Moves the parent's generation, which is how walks in progress notice the edit. It has to run
    // while the node's block is among the locked ones, as the log entry refers to that block.
    record_child_change(locks, parent, kChildRemovedGeneration, ChildChange::Removed, n.name_hash, node);
    if (mode == UnlinkMode::FlagDiscarded) {
      // The slot and its child link stay, and through that link discard_state_node then reaches
      // the nodes below.
      n.flags |= node_flags::Discarded;
      node_content.image.set_node(slot_of(node), n);
      node_content.holds_discarded = true;
    } else {
      (n.is_file() ? counts.files : counts.others).fetch_add(1, std::memory_order_relaxed);
      free_node_slot_in_block(node_content, block_index_of(node), slot_of(node));
    }
    locks.mark_modified(node);
    release_node_blocks(std::move(locks), state);
    co_return StateResult<void>{};
  }
  // Reached when no attempt found the links unchanged under the locks. Nothing has been edited in
  // that case.
  co_return std::unexpected(StateErrorSet::make(error_set::SlowDown{}));
}

namespace {

StateErrorSet abnormal_walk_task() {
  return internal_error("the task ended abnormally").context("Discard node task");
}

// Shared by the walk of one directory and the subtasks it starts directly; a deeper level makes
// its own.
struct WalkOutcome {
  std::mutex lock;
  std::optional<StateErrorSet> error;  // the first subtask error
};

}  // namespace

// Visits the children of a directory, adds their ids and flags to the shared entries and starts a
// subtask for a child directory, which runs this same function one level down. `state` and
// `access` are borrowed and must outlive the whole tree of tasks, while `shared` is common to all
// its levels.
asio::awaitable<StateResult<void>> spawn_discard_walk_task(State& state, const StoreAccess& access,
                                                           NodeId directory, NodeId first_child,
                                                           std::shared_ptr<DiscardWalkShared> shared) {
  shared->tasks.fetch_add(1, std::memory_order_relaxed);
  std::optional<defrag::TaskSet> subtasks;
  auto outcome = std::make_shared<WalkOutcome>();
  std::optional<StateErrorSet> failure;
  SharedNodeBlock block;
  std::uint32_t block_index = INVALID_NODE;
  CycleDetector detector;
  // A throw past this point must still wait for the subtasks already started
  // below, so it becomes this task's failure instead of leaving the frame.
  try {
  for (NodeId c = first_child; !is_no_node(c);) {
    // The block is kept from one sibling to the next and looked up again when the index changes.
    if (!block || block_index != block_index_of(c)) {
      auto got = co_await get_state_node_block(state, access, block_index_of(c));
      if (!got) {
        failure.emplace(std::move(got).error());
        break;
      }
      block = *got;
      block_index = block_index_of(c);
    }
    const Node child = copy_node_record(*block, slot_of(c));
    // Has to run once per node with the same detector. It catches a child filed under another
    // parent as well as a chain that loops.
    if (auto ok = check_node_parent_matches(child.parent, c, directory, detector); !ok) {
      failure.emplace(std::move(ok).error());
      break;
    }
    // Live chains never hold a `Discarded` slot: one here is freed or grabbed.
    if (child.is_discarded()) {
      failure.emplace(discard_met_node_error(c, directory));
      break;
    }
    {
      // Tasks walking other directories append to the same list, hence the lock.
      std::lock_guard guard(shared->lock);
      shared->entries.emplace_back(c, child.flags);
    }
    (child.is_file() ? shared->counts.files : shared->counts.others).fetch_add(1, std::memory_order_relaxed);
    if (child.is_directory()) {
      // Created at the first child directory, so a directory that holds none makes no task set.
      if (!subtasks) subtasks.emplace();
      auto executor = co_await asio::this_coro::executor;
      // The lambda captures nothing and takes its values as parameters, which live in the
      // coroutine's frame. Captures would be gone with the temporary lambda object while the task
      // is still running.
      subtasks->spawn(executor, [](State& s, const StoreAccess& a, NodeId d, NodeId first,
                                   std::shared_ptr<DiscardWalkShared> sh,
                                   std::shared_ptr<WalkOutcome> out) -> asio::awaitable<defrag::TaskResult> {
        // Caught here rather than left to the set: an abnormal end then takes
        // its place among the failures in the order the tasks ended.
        StateResult<void> r;
        try {
          r = co_await spawn_discard_walk_task(s, a, d, first, std::move(sh));
        } catch (...) {
          r = std::unexpected(abnormal_walk_task());
        }
        if (!r) {
          std::lock_guard guard(out->lock);
          // Later errors are dropped. The task still returns a normal result, as the outcome
          // already carries the failure.
          if (!out->error) out->error.emplace(std::move(r).error());
        }
        co_return defrag::TaskResult{};
      }(state, access, c, child.child, shared, outcome));
    }
    c = child.sibling;
  }
  } catch (...) {
    failure.emplace(abnormal_walk_task());
  }
  // Subtasks borrow the state and the store access: all of them end before
  // this task does, even when it fails.
  if (subtasks) {
    while (auto done = co_await subtasks->next()) {
      // Covers an abnormal end that the subtask's own handler did not turn into an error.
      if (done->panicked()) {
        std::lock_guard guard(outcome->lock);
        if (!outcome->error) outcome->error.emplace(abnormal_walk_task());
      }
    }
  }
  // This level's own failure takes precedence over one from below.
  if (failure) co_return std::unexpected(std::move(*failure));
  std::lock_guard guard(outcome->lock);
  if (outcome->error) co_return std::unexpected(std::move(*outcome->error));
  co_return StateResult<void>{};
}

// A node that is not a directory is unlinked and freed in one step. A directory is unlinked and
// flagged first, and then the nodes below it are walked.
asio::awaitable<StateResult<void>> discard_state_node(State& state, const StoreAccess& access, NodeId node,
                                                      DiscardOptions) {
  if (is_no_node(node))
    co_return std::unexpected(StateErrorSet::make(error_set::InvalidArguments{"the root cannot be discarded"}));
  auto block = co_await get_state_node_block(state, access, block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  const Node record = copy_node_record(**block, slot_of(node));
  // Discarding a node that is already discarded succeeds without effect.
  if (record.is_discarded()) co_return StateResult<void>{};
  FreedCounts counts;
  UnlinkBlockCache cache;
  if (!record.is_directory())
    co_return co_await unlink_discarded_node(state, access, node, record, *block, UnlinkMode::FreeSlot, counts, cache);
  if (auto unlinked =
          co_await unlink_discarded_node(state, access, node, record, *block, UnlinkMode::FlagDiscarded, counts, cache);
      !unlinked)
    co_return unlinked;
  // Read anew, since the unlink can suspend after `record` was copied and the first child may have
  // changed by then.
  const NodeId first = copy_node_record(**block, slot_of(node)).child;
  // The directory is already out of its parent's chain, so an error from the walk does not put it
  // back.
  co_return co_await spawn_discard_walk_task(state, access, node, first, std::make_shared<DiscardWalkShared>());
}

}  // namespace vossel::state
