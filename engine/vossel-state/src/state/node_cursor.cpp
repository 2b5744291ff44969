/*
 * Walks the children of a folder along their sibling links while others may change the folder. The
 * cursor judges each child by its parent, looks for loops, and asks for a restart when the chain
 * was disturbed; the walk around it holds the next id and one cached block. Steps that need no
 * load run in plain functions, which report a block that is not at hand, and the coroutines load
 * it and run the step again. Lookups by name hash use the same cursor, with an index as a shortcut
 * for large folders.
 */
#include "vossel/state/node_cursor.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "child_hash_index.hpp"
#include "vossel/state/node_hierarchy.hpp"

namespace vossel::state {

namespace {

// Compares the folder's counter with its value when this pass began. A cursor without a folder
// block never reports a move.
bool generation_moved(const NodeCursor& c) {
  return c.folder_block && c.folder_block->generation(slot_of(c.folder)) != c.generation;
}


}  // namespace

NodeCursor NodeCursor::open(NodeId folder, SharedNodeBlock folder_block, std::uint32_t generation, bool no_resume) {
  NodeCursor c;
  c.folder_block = std::move(folder_block);
  c.report_folder = folder;
  c.folder = folder;
  c.generation = generation;
  c.no_resume = no_resume;
  return c;
}

// Resets the loop detection for a new pass. The generation is not refreshed here: the caller must
// reload the folder before the next step. The restart count is kept over the whole walk, so a
// folder that keeps changing ends in SlowDown.
StateResult<void> node_cursor_restart(NodeCursor& c) {
  if (c.restarts >= kMaxCursorRestarts) return std::unexpected(StateErrorSet::make(error_set::SlowDown{}));
  ++c.restarts;
  c.disturbed = true;
  c.remembered = false;
  c.steps = 0;
  c.step_limit = 1;
  c.report_folder = c.folder;
  return {};
}

StateResult<CursorStep> node_cursor_restart_after_step(NodeCursor& c) {
  if (auto r = node_cursor_restart(c); !r) return std::unexpected(std::move(r).error());
  // The next pass skips everything up to and including the last child handed out. With no_resume
  // it looks at all children again.
  if (!c.no_resume) c.resume_after = c.last_handed_out;
  return CursorStep::Restarted;
}

// Judges one child whose record the caller has read. On Restarted the caller must reload the
// folder and begin at its first child; otherwise it goes on to the sibling.
StateResult<CursorStep> node_cursor_step(NodeCursor& c, NodeId child, std::uint16_t flags, std::uint32_t parent) {
  if (parent == c.folder) {
    // Meeting the remembered child again means the chain loops. That may come from a change made
    // during the pass, so it is an error only if the folder's counter stood still.
    if (c.remembered && child == c.remembered_node) {
      if (generation_moved(c)) return node_cursor_restart_after_step(c);
      return std::unexpected(hierarchy_error(child, c.folder, child));
    }
    // Remembers one child at growing distances, so a loop of any length is found without a list of
    // visited ids. After a restart the limit is 1, and the 2nd, 4th and 8th child are remembered
    // in turn.
    if (c.steps == c.step_limit) {
      c.remembered = true;
      c.remembered_node = child;
      // Doubling 0x80000000 would not fit 32 bits, so the limit stops at the largest value
      // instead.
      c.step_limit = c.steps < 0x80000000u ? c.steps * 2 : 0xFFFFFFFFu;
      c.steps = 0;
    }
    ++c.steps;
    // Skipped children were counted above, so a loop in the part already handed out is found as
    // well.
    if (c.resume_after != INVALID_NODE) {
      if (child == c.resume_after) c.resume_after = INVALID_NODE;
      return CursorStep::Skip;
    }
    if ((flags & node_flags::Discarded) != 0) return CursorStep::Skip;
    c.last_handed_out = child;
    return CursorStep::Yield;
  }
  // A child that names another parent was perhaps moved during the pass, so the first sight of it
  // only restarts. If child 40 mismatches at generation 7, and again after a reload that still
  // reads 7, the chain itself is wrong and the walk fails.
  if (c.mismatch_node == child && c.mismatch_generation == c.generation) {
    if (generation_moved(c)) {
      c.mismatch_node = child;
      c.mismatch_generation = c.generation;
      return node_cursor_restart_after_step(c);
    }
    return std::unexpected(hierarchy_error(child, c.folder, parent));
  }
  c.mismatch_node = child;
  c.mismatch_generation = c.generation;
  return node_cursor_restart_after_step(c);
}

// Called at the end of the chain. If the child to resume after never turned up, this pass skipped
// everything, so the walk starts over without a resume point and may hand out earlier children
// again.
StateResult<CursorEnd> node_cursor_next(NodeCursor& c) {
  const NodeId resume = std::exchange(c.resume_after, INVALID_NODE);
  if (resume != INVALID_NODE) {
    if (auto r = node_cursor_restart(c); !r) return std::unexpected(std::move(r).error());
    c.last_handed_out = INVALID_NODE;
    return CursorEnd::Restart;
  }
  if (generation_moved(c)) c.disturbed = true;
  return CursorEnd::End;
}

// Both values come from one hold of the lock, so the generation belongs to exactly this record.
std::pair<Node, std::uint32_t> read_node_slot_snapshot(const NodeBlock& block, std::uint32_t slot) {
  std::shared_lock guard(block.lock);
  return {block.content.image.node(slot), block.generation(slot)};
}

// Begins a new pass with the folder's current generation and first child. Nothing is returned for
// an empty folder or a cursor without a folder block.
std::optional<NodeId> node_cursor_reload(NodeCursor& c) {
  if (!c.folder_block) return std::nullopt;
  const auto [folder, generation] = read_node_slot_snapshot(*c.folder_block, slot_of(c.folder));
  c.generation = generation;
  if (is_no_node(folder.child)) return std::nullopt;
  return folder.child;
}

namespace {

void reload_walk(ChildWalk& walk) {
  const auto first = node_cursor_reload(walk.cursor);
  walk.has_next = first.has_value();
  walk.next = first.value_or(INVALID_NODE);
}

// The walk keeps plain pointers to the state and the access, so both must outlive it. An invalid
// folder id gives a walk without children rather than an error.
asio::awaitable<StateResult<ChildWalk>> open_walk(State& state, const StoreAccess& access, NodeId folder,
                                                  bool no_resume) {
  ChildWalk walk;
  walk.state = &state;
  walk.access = &access;
  if (folder == INVALID_NODE) {
    walk.cursor = NodeCursor::open(folder, nullptr, 0, no_resume);
    co_return walk;
  }
  auto block = co_await get_state_node_block(state, access, block_index_of(folder));
  if (!block) co_return std::unexpected(std::move(block).error());
  const auto [record, generation] = read_node_slot_snapshot(**block, slot_of(folder));
  walk.cursor = NodeCursor::open(folder, *block, generation, no_resume);
  walk.has_next = !is_no_node(record.child);
  walk.next = record.child;
  co_return walk;
}

asio::awaitable<StateResult<SharedNodeBlock>> walk_block(ChildWalk& walk, std::uint32_t index, bool names) {
  // The cached block is returned whatever `names` says, so a walk has to keep to steps of one
  // sort, with names or without.
  if (walk.cached && walk.cached_index == index) co_return walk.cached;
  // g++ 12 miscompiles co_await inside a conditional expression: keep them apart.
  StateResult<SharedNodeBlock> block = SharedNodeBlock{};
  if (names) {
    block = co_await get_state_node_block_with_names(*walk.state, *walk.access, index);
  } else {
    block = co_await get_state_node_block(*walk.state, *walk.access, index);
  }
  if (!block) co_return block;
  walk.cached = *block;
  walk.cached_index = index;
  co_return block;
}

enum class StepOutcome { Child, End, NeedBlock };

// One step that does not wait: the next live child into `child`, the end,
// or the block of the next child to load first (the walk is left so that
// the step, run again, takes up where it was).
StateResult<StepOutcome> walk_step_now(ChildWalk& walk, bool names, WalkChild& child) {
  for (;;) {
    // The reload is put off until the next step, which makes every restart begin from a freshly
    // read folder.
    if (walk.restart_pending) {
      walk.restart_pending = false;
      reload_walk(walk);
    }
    if (!walk.has_next) {
      auto end = node_cursor_next(walk.cursor);
      if (!end) return std::unexpected(std::move(end).error());
      if (*end == CursorEnd::End) return StepOutcome::End;
      walk.restart_pending = true;
      continue;
    }
    const NodeId id = walk.next;
    // Nothing has been changed for this child yet, so the step can be repeated once its block is
    // loaded.
    if (!walk.cached || walk.cached_index != block_index_of(id)) return StepOutcome::NeedBlock;
    const NodeBlock& block = *walk.cached;
    child.id = id;
    // Holds success when no names are asked for. A bad name is acted on only after the cursor
    // yields the child, so names of skipped children do not matter.
    StateResult<void> named;
    if (names) {
      named = read_node_and_name(block, slot_of(id), child.node, child.name);
    } else {
      child.node = block.read_node(slot_of(id));
    }
    auto step = node_cursor_step(walk.cursor, id, child.node.flags, child.node.parent);
    if (!step) return std::unexpected(std::move(step).error());
    if (*step == CursorStep::Restarted) {
      walk.restart_pending = true;
      continue;
    }
    // Moves on before the child is returned or skipped, so the next call starts at its sibling.
    walk.has_next = !is_no_node(child.node.sibling);
    walk.next = child.node.sibling;
    if (*step == CursorStep::Skip) continue;
    if (!named) {
      ++walk.skipped_names;
      VOSSEL_LOG(base::kLogWarn, "vossel_revision::state",
                 "Skipping node " + std::to_string(id) + " with invalid name: " + named.error().display());
      continue;
    }
    return StepOutcome::Child;
  }
}

asio::awaitable<StateResult<std::optional<WalkChild>>> walk_step(ChildWalk& walk, bool names) {
  WalkChild child;
  for (;;) {
    auto outcome = walk_step_now(walk, names, child);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    if (*outcome == StepOutcome::Child) co_return std::move(child);
    if (*outcome == StepOutcome::End) co_return std::nullopt;
    // Loads the block the step asked for and makes it the cached one, so the repeated step gets
    // past its check.
    auto block = co_await walk_block(walk, block_index_of(walk.next), names);
    if (!block) co_return std::unexpected(std::move(block).error());
  }
}

}  // namespace

asio::awaitable<StateResult<ChildWalk>> open_node_children(State& state, const StoreAccess& access, NodeId folder) {
  return open_walk(state, access, folder, false);
}

// Loads the first child's block in advance, so a failed load shows up when the walk is opened. An
// empty folder loads nothing more.
asio::awaitable<StateResult<ChildWalk>> open_child_record_walk(State& state, const StoreAccess& access, NodeId folder) {
  auto walk = co_await open_walk(state, access, folder, false);
  if (walk && walk->has_next)
    if (auto b = co_await walk_block(*walk, block_index_of(walk->next), false); !b) co_return std::unexpected(b.error());
  co_return walk;
}

asio::awaitable<StateResult<ChildWalk>> open_named_child_walk(State& state, const StoreAccess& access, NodeId folder) {
  auto walk = co_await open_walk(state, access, folder, false);
  if (walk && walk->has_next)
    if (auto b = co_await walk_block(*walk, block_index_of(walk->next), true); !b) co_return std::unexpected(b.error());
  co_return walk;
}

asio::awaitable<StateResult<std::optional<WalkChild>>> next_child_record(ChildWalk& walk) {
  return walk_step(walk, false);
}

asio::awaitable<StateResult<std::optional<WalkChild>>> next_child_with_name(ChildWalk& walk) {
  return walk_step(walk, true);
}

// The span points into the walk's own batch and holds until the next batch is read from it. Fewer
// than `max` children mean the end was reached; on an error the children read so far are not
// returned.
asio::awaitable<StateResult<std::span<const WalkChild>>> next_children_with_names(ChildWalk& walk,
                                                                                std::size_t max) {
  // Room for a whole batch at once, not grown child by child (bounded: a
  // large `max` grows past it as children come).
  if (walk.batch.capacity() < max) walk.batch.reserve(std::min<std::size_t>(max, 1024));
  std::size_t filled = 0;
  while (filled < max) {
    // Entries from earlier batches are reused, and the list grows only when this batch goes past
    // them.
    if (filled == walk.batch.size()) walk.batch.emplace_back();
    auto outcome = walk_step_now(walk, true, walk.batch[filled]);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    if (*outcome == StepOutcome::End) break;
    if (*outcome == StepOutcome::Child) {
      ++filled;
      continue;
    }
    auto block = co_await walk_block(walk, block_index_of(walk.next), true);
    if (!block) co_return std::unexpected(std::move(block).error());
  }
  co_return std::span<const WalkChild>(walk.batch.data(), filled);
}

namespace {

// next_child_id without a suspension point: it never waits.
StateResult<std::optional<NodeId>> next_child_id_now(ChildWalk& walk) {
  auto reload = [&] {
    walk.restart_pending = false;
    walk.state->child_listings.fetch_add(1, std::memory_order_relaxed);
    reload_walk(walk);
  };
  if (walk.restart_pending) reload();
  while (!walk.has_next) {
    auto end = node_cursor_next(walk.cursor);
    if (!end) return std::unexpected(std::move(end).error());
    if (*end == CursorEnd::End) {
      if (!walk.cursor.folder_block) return std::nullopt;
      // Only a removal or a rename to another hash (0x10000 steps) can hide
      // the wanted child from a pass that already went by.
      const std::uint32_t moved = walk.cursor.folder_block->generation(slot_of(walk.cursor.folder)) -
                                  walk.cursor.generation;
      // A difference of 3 ends the search here, while 0x10002 starts another pass over the folder.
      if (moved < 0x10000) return std::nullopt;
      if (auto r = node_cursor_restart(walk.cursor); !r) return std::unexpected(std::move(r).error());
      // The new pass must see every child, so no resume point may be left from the old one.
      walk.cursor.last_handed_out = INVALID_NODE;
    }
    reload();
  }
  return walk.next;
}

enum class SearchOutcome { Found, Absent, NeedBlock };

// The search's steps up to the child it wants, the end, or a child whose
// block is not at hand (left so that the search, run again after loading
// that block, takes up where it was). Steps in loaded blocks never wait, and
// the children of one block are read under one hold of its read lock (no
// step in there takes a lock), so a large folder costs neither a suspension
// nor a lock per child.
StateResult<SearchOutcome> search_children_now(ChildWalk& walk, std::uint64_t name_hash, NodeId& found,
                                               std::uint32_t& steps) {
  for (;;) {
    auto id = next_child_id_now(walk);
    if (!id) return std::unexpected(std::move(id).error());
    if (!*id) return SearchOutcome::Absent;
    if (!walk.cached || walk.cached_index != block_index_of(**id)) return SearchOutcome::NeedBlock;
    const NodeBlock& block = *walk.cached;
    // The lock lasts for one round of the outer loop, so each break below releases it.
    std::shared_lock guard(block.lock);
    for (NodeId at = **id;;) {
      const Node child = block.content.image.node(slot_of(at));
      ++steps;
      auto step = node_cursor_step(walk.cursor, at, child.flags, child.parent);
      if (!step) return std::unexpected(std::move(step).error());
      if (*step == CursorStep::Restarted) {
        // The reload locks the folder's block, which may be this very block, so it has to wait
        // until the guard is gone.
        walk.restart_pending = true;
        break;
      }
      // Only a yielded child can match; a discarded one with the same hash is passed over.
      if (*step == CursorStep::Yield && child.name_hash == name_hash) {
        found = at;
        return SearchOutcome::Found;
      }
      walk.has_next = !is_no_node(child.sibling);
      walk.next = child.sibling;
      // A sibling in another block ends this hold of the lock, and the next round asks for that
      // block.
      if (!walk.has_next || block_index_of(walk.next) != walk.cached_index) break;
      at = walk.next;
    }
  }
}

}  // namespace

// Gives the id the walk stands at without stepping past it, so calling it again on an unmoved walk
// gives the same id.
asio::awaitable<StateResult<std::optional<NodeId>>> next_child_id(ChildWalk& walk) { co_return next_child_id_now(walk); }

// Tries the index first and falls back to walking the children. A folder that is not a directory
// and an invalid folder id both end in NodeNotFound.
asio::awaitable<StateResult<NodeId>> find_child_by_name_hash(State& state, const StoreAccess& access, NodeId folder,
                                                             std::uint64_t name_hash) {
  // Without resuming, since after a restart the wanted child may stand before the point already
  // reached.
  auto walk = co_await open_walk(state, access, folder, true);
  if (!walk) co_return std::unexpected(std::move(walk).error());
  const SharedNodeBlock& folder_block = walk->cursor.folder_block;
  bool indexed = false;
  if (folder_block) {
    const Node record = folder_block->read_node(slot_of(folder));
    if (!record.is_directory()) co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
    const auto hint = child_hash_index::indexed_child(folder_block, folder, name_hash);
    // A held index that names no child does not prove the child absent. The walk still decides,
    // but the index is not built again.
    indexed = hint.held;
    if (hint.child) {
      // Taken only when its record still says it: a live child of the folder
      // under that hash, read before the folder's counter moved.
      auto block = co_await get_state_node_block(state, access, block_index_of(*hint.child));
      if (!block) co_return std::unexpected(std::move(block).error());
      const Node child = (*block)->read_node(slot_of(*hint.child));
      if (child.parent == folder && child.name_hash == name_hash && !child.is_discarded() &&
          folder_block->generation(slot_of(folder)) == walk->cursor.generation)
        co_return *hint.child;
      // The hint did not fit the records, so a long walk below may build the index anew.
      indexed = false;
    }
  }
  std::uint32_t steps = 0;
  for (;;) {
    NodeId found = INVALID_NODE;
    auto outcome = search_children_now(*walk, name_hash, found, steps);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    // Waits until the walk has found its answer. Steps add up over all blocks and restarts, so a
    // folder spread over many small runs is still noticed as large.
    if (*outcome != SearchOutcome::NeedBlock && !indexed && steps >= child_hash_index::kIndexedFolderSteps)
      child_hash_index::index_folder(state, folder_block, folder);
    if (*outcome == SearchOutcome::Found) co_return found;
    if (*outcome == SearchOutcome::Absent) co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
    auto block = co_await walk_block(*walk, block_index_of(walk->next), false);
    if (!block) co_return std::unexpected(std::move(block).error());
  }
}

// A node that is not a directory gives false here, not an error. The predicate sees a copy of the
// record, so no block lock is held while it runs, and it is taken by value to live as long as the
// coroutine.
asio::awaitable<StateResult<bool>> any_child_matches(State& state, const StoreAccess& access, NodeId folder,
                                                     std::function<bool(const Node&)> predicate) {
  auto walk = co_await open_walk(state, access, folder, false);
  if (!walk) co_return std::unexpected(std::move(walk).error());
  if (walk->cursor.folder_block && !walk->cursor.folder_block->read_node(slot_of(folder)).is_directory())
    co_return false;
  for (;;) {
    auto child = co_await walk_step(*walk, false);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!*child) co_return false;
    if (predicate((*child)->node)) co_return true;
  }
}

}  // namespace vossel::state
