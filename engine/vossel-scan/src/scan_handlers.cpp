/*
 * Turns one finding of the working tree scan into node marks, a change record and a counter. The
 * usual path is: read the node of `entry.a`, mark it where the scan mode asks for it, read it
 * again, build a from side and a to side, send the pair, then count. `entry.a` is the working side
 * and `entry.b` the reference side. A counter goes up after its send succeeded, so a failed send
 * is not counted, but marks set before it stay in the state. record_node_size and
 * restore_staged_deleted_node change the state and send nothing.
 */
#include "vossel/scan/scan_handlers.hpp"

#include <mutex>

#include "scan_support.hpp"
#include "vossel/scan/removed_folder.hpp"
#include "vossel/scan/scan_add.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

using namespace detail::nf;

}  // namespace

// The mark goes first because report_node_checked reads the node afresh, so the record it sends
// carries the flags the mark left. An entry without a real node, or a mode that does not write,
// skips the mark and is still reported and counted.
asio::awaitable<StateResult<void>> record_changed_file(const ScanEntry& entry, const ScanRun& run,
                                                       ScanCounters& counters) {
  if (writes(entry.mode) && detail::is_real_node(entry.a.node)) {
    // The mask 0x7FC0 lacks bit 0x20, which the 0x7FE0 of the add and delete marks lets through.
    // Of node flags 0x0061 this mark keeps 0x0040, where an add would keep 0x0060.
    auto marked = co_await detail::mark(
        entry.a, detail::change_mark(entry.a.node, entry.mode, entry.node_flags(), StagedModify, 0x7FC0, DirtyModify));
    if (!marked) co_return marked;
  }
  auto reported = co_await detail::report_node_checked(entry, run, state::change_flags::Modify);
  if (!reported) co_return reported;
  counters.add(counter::Changed);
  co_return StateResult<void>{};
}

// The node has to exist already: without one this succeeds and reports nothing. Stage scans mark
// each time, dirty-marking scans only when DirtyAdd is missing, and the other modes leave the
// state alone. Past the two early returns the Add is sent whether or not a mark was needed.
asio::awaitable<StateResult<void>> record_added_node(const ScanEntry& entry, const ScanRun& run,
                                                     ScanCounters& counters) {
  auto read = co_await detail::read_node_checked(entry.a);
  if (!read) co_return std::unexpected(std::move(read).error());
  auto node = std::move(*read);
  if (!node) co_return StateResult<void>{};
  // A node that carries DirtyMove is left as it is: no mark, no Add record and no count.
  if (detail::carries(node->flags, DirtyMove)) co_return StateResult<void>{};
  bool wanted = false;
  if (stages(entry.mode)) {
    if (auto sized = co_await record_node_size(entry.a, entry.disk); !sized) co_return sized;
    wanted = true;
  } else if (marks_dirty(entry.mode)) {
    // Already marked nodes are not written again, so a repeated dirty scan reports the same Add
    // without a second mark.
    wanted = !detail::carries(node->flags, DirtyAdd);
  }
  if (wanted) {
    auto marked = co_await detail::mark(
        entry.a, detail::change_mark(entry.a.node, entry.mode, entry.node_flags(), StagedAdd, 0x7FE0, DirtyAdd));
    if (!marked) co_return marked;
    // The mark changed the stored node, not the copy held here. Without this second read the
    // record would go out with the flags from before the mark.
    auto reread = co_await detail::read_node_checked(entry.a);
    if (!reread) co_return std::unexpected(std::move(reread).error());
    node = std::move(*reread);
  }
  // With no record given, change_side puts INVALID_NODE on the from side whatever node `entry.b`
  // names, which is how an Add says that nothing was there.
  auto from_side = detail::change_side(entry.b, entry.path, run, std::nullopt);
  auto to_side = detail::change_side(entry.a, entry.path, run, node, entry.disk.observed());
  auto reported = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Add, 0, run, entry.filter);
  if (!reported) co_return reported;
  counters.add(counter::Added);
  co_return StateResult<void>{};
}

// Writes the size into the node's slot of its block. Anything that is not a file gets size 0, so a
// size left from an earlier file does not survive. A discarded record is passed over, and that
// counts as success.
asio::awaitable<StateResult<void>> record_node_size(const ScanSide& working, const DiskInfo& disk) {
  const auto index = state::block_index_of(working.node);
  auto block = co_await state::get_state_node_block(*working.state, *working.access, index);
  if (!block) co_return std::unexpected(std::move(block).error());
  bool changed = false;
  {
    // The slot is read, changed and written back under one lock, so another holder of the block's
    // lock cannot slip a change in between that this write would undo. No co_await happens while
    // it is held.
    std::unique_lock guard((*block)->lock);
    auto record = (*block)->content.image.node(state::slot_of(working.node));
    if (!record.is_discarded()) {
      record.size = disk.kind == disk_kind::File ? disk.size : 0;
      (*block)->content.image.set_node(state::slot_of(working.node), record);
      changed = true;
    }
  }
  // Runs after the guard's scope has ended, and only when a record was really written, so a
  // discarded node does not cause the block to be marked.
  if (changed) state::mark_node_block_dirty(*working.state, *block, index);
  co_return StateResult<void>{};
}

// Takes one of two ways. If the run has requested paths at or below this entry,
// walk_removed_folder does the work with the run's counters and nothing is marked, sent or counted
// here. Otherwise the node is marked deleted in writing modes and goes out as one Delete pair.
// Links and entries without a node end early with success.
asio::awaitable<StateResult<void>> record_removed_entry(const ScanEntry& entry, const ScanRun& run,
                                                        ScanCounters& counters) {
  // Node 0 is no node, except where a scan started below the root stands at
  // the root of another tree (a layer's whole tree mounted at a path).
  const bool other_tree_root = entry.a.node == state::ROOT_NODE && entry.known_ancestor && !entry.path.is_root();
  if (!detail::is_real_node(entry.a.node) && !other_tree_root) co_return StateResult<void>{};
  auto read = co_await detail::read_node_checked(entry.a);
  if (!read) co_return std::unexpected(std::move(read).error());
  auto node = std::move(*read);
  if (!node || node->is_link()) co_return StateResult<void>{};
  if (!run.requested_paths.empty() && detail::requested_at_or_below(run, entry.path)) {
    // The walk gets the node as it was read above, before any delete mark from this function.
    RemovedWalk walk{entry.a, *node, entry.path, entry.mode, entry.node_flags(), entry.filter};
    auto walked = co_await walk_removed_folder(walk, run, counters);
    if (!walked) co_return std::unexpected(std::move(walked).error());
    co_return StateResult<void>{};
  }
  if (writes(entry.mode)) {
    auto marked = co_await detail::mark(
        entry.a, detail::change_mark(entry.a.node, entry.mode, entry.node_flags(), StagedDelete, 0x7FE0, DirtyDelete));
    if (!marked) co_return marked;
    auto reread = co_await detail::read_node_checked(entry.a);
    if (!reread) co_return std::unexpected(std::move(reread).error());
    node = std::move(*reread);
  }
  // Copying the side keeps its state and access, so the empty to side still names the tree the
  // node was removed from.
  ScanSide none = entry.a;
  none.node = state::INVALID_NODE;
  auto from_side = detail::change_side(entry.a, entry.path, run, node);
  auto to_side = detail::change_side(none, entry.path, run, std::nullopt);
  auto reported = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Delete, 0, run, entry.filter);
  if (!reported) co_return reported;
  counters.add(counter::Removed);
  co_return StateResult<void>{};
}

// Reports a change of kind as a Delete followed by an Add on the same path, and returns the id of
// the new node, or INVALID_NODE when none was made. Only Stage scans touch the state: they mark
// the old subtree deleted before the new node is added. Removed and Added each rise by at most one
// here, however many nodes the old subtree has.
asio::awaitable<StateResult<NodeId>> replace_entry_subtree(const ScanEntry& entry, const ScanRun& run,
                                                           ScanCounters& counters, bool entry_is_folder) {
  auto read = co_await detail::read_node_checked(entry.a);
  if (!read) co_return std::unexpected(std::move(read).error());
  auto old = std::move(*read);
  if (stages(entry.mode) && old) {
    // An explicit stack instead of recursion keeps deep trees from nesting coroutine frames. A
    // parent is marked before its children are looked up.
    std::vector<NodeId> stack{entry.a.node};
    while (!stack.empty()) {
      ScanSide at = entry.a;
      at.node = stack.back();
      stack.pop_back();
      auto node = co_await detail::read_node_checked(at);
      if (!node) co_return std::unexpected(std::move(node).error());
      // A node already staged as deleted is skipped together with everything below it, since its
      // children are never pushed.
      if (!*node || detail::carries((*node)->flags, StagedDelete)) continue;
      auto marked = co_await detail::mark(
          at, detail::change_mark(at.node, entry.mode, entry.node_flags(), StagedDelete, 0x7FE0, DirtyDelete));
      if (!marked) co_return std::unexpected(std::move(marked).error());
      if (!(*node)->is_directory()) continue;
      // The checked walk: a child naming another parent or a looping chain
      // is an error, not the quiet end of the subtree; discarded children
      // are passed over.
      auto walk = co_await state::open_child_record_walk(*at.state, *at.access, at.node);
      if (!walk) co_return std::unexpected(std::move(walk).error());
      for (;;) {
        auto child = co_await state::next_child_record(*walk);
        if (!child) co_return std::unexpected(std::move(child).error());
        if (!*child) break;
        stack.push_back((*child)->id);
      }
    }
    // `old` was read before the marks; the Delete record below must show the staged deletion.
    auto reread = co_await detail::read_node_checked(entry.a);
    if (!reread) co_return std::unexpected(std::move(reread).error());
    old = std::move(*reread);
  }
  ScanSide none = entry.a;
  none.node = state::INVALID_NODE;
  // With no old node only the Add goes out, and Removed stays as it was.
  if (old) {
    auto from_side = detail::change_side(entry.a, entry.path, run, old);
    auto to_side = detail::change_side(none, entry.path, run, std::nullopt);
    auto deleted = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Delete, 0, run, entry.filter);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
    counters.add(counter::Removed);
  }
  NodeId added = state::INVALID_NODE;
  // A folder node stands only for a folder: an entry of another kind (a link
  // on disk) gets no node, as the folder listing passes such entries over.
  const bool representable = !entry_is_folder || entry.disk.kind == disk_kind::Directory;
  if (stages(entry.mode) && representable) {
    auto made = co_await scan_add_entry_node(entry, entry_is_folder);
    if (!made) co_return std::unexpected(std::move(made).error());
    added = *made;
    // The new node may have another id than the old one, so its side is built from `added` and its
    // record is read back from the state.
    ScanSide fresh = entry.a;
    fresh.node = added;
    auto record = co_await detail::read_node_checked(fresh);
    if (!record) co_return std::unexpected(std::move(record).error());
    auto from_side = detail::change_side(none, entry.path, run, std::nullopt);
    auto to_side = detail::change_side(fresh, entry.path, run, *record, entry.disk.observed());
    auto reported = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Add, 0, run, entry.filter);
    if (!reported) co_return std::unexpected(std::move(reported).error());
  } else {
    // No node stands behind either side here, so the record tells of the new entry through the
    // path and the observed disk data alone. `added` stays INVALID_NODE, yet the Add is counted.
    auto from_side = detail::change_side(none, entry.path, run, std::nullopt);
    auto to_side = detail::change_side(none, entry.path, run, std::nullopt,
                                                                   entry.disk.observed());
    auto reported = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Add, 0, run, entry.filter);
    if (!reported) co_return std::unexpected(std::move(reported).error());
  }
  counters.add(counter::Added);
  co_return added;
}

// The result byte tells the caller what was found: 0 for nothing staged and no merge, 1 for a
// merge, 2 for something staged without a merge, and 3 for a staged deletion that was turned back
// by a new mark. Only 3 writes to the state. `flags` is taken as given and not read again, so the
// caller must pass the node's current flags.
asio::awaitable<StateResult<std::uint8_t>> restore_staged_deleted_node(const ScanEntry& entry, std::uint16_t flags,
                                                                       bool merge_hint) {
  const std::uint16_t options = entry.node_flags();
  // A merge conflict counts only while it is unresolved: StagedMergeConflict together with
  // StagedMergeResolved does not make this a merge.
  const bool merge = merge_hint || staging_merges(options) ||
                     (detail::carries(flags, StagedMergeConflict) && !detail::carries(flags, StagedMergeResolved));
  if (!detail::carries(flags, StagedDelete)) {
    if ((flags & Staged) != 0 && !merge) co_return std::uint8_t{2};
    co_return static_cast<std::uint8_t>(merge ? 1 : 0);
  }
  // A node that was staged as added before its deletion goes back to added, any other to modified,
  // in both the staged and the dirty part.
  const bool was_added = detail::carries(flags, StagedAdd);
  state::MarkRequest request;
  request.node = entry.a.node;
  if (stages(entry.mode)) {
    request.staged = state::MarkPart{
        static_cast<std::uint16_t>((was_added ? StagedAdd : StagedModify) | (options & 0x7FE0)), true};
    // As in change_mark, a merging stage leaves the dirty part and the ext value out of the
    // request.
    if (!staging_merges(options)) {
      request.dirty = state::MarkPart{was_added ? DirtyAdd : DirtyModify, true};
      request.ext_value = 0;
    }
  } else {
    // Every mode that does not stage comes here, so whether the mode may write at all must be
    // settled by the caller.
    request.dirty = state::MarkPart{was_added ? DirtyAdd : DirtyModify, true};
    request.ext_value = 0;
  }
  auto marked = co_await detail::mark(entry.a, request);
  if (!marked) co_return std::unexpected(std::move(marked).error());
  co_return std::uint8_t{3};
}

// Sends exactly one record for the node, straight to the channel and without send_pair, so a
// folder is not expanded into its subtree. `working` must have a state and an access, as both are
// dereferenced without a test.
asio::awaitable<StateResult<void>> emit_node_diff_item(const ScanSide& working, const PathValue& path,
                                                       const ScanRun& run, ScanCounters& counters,
                                                       const DiskInfo& disk) {
  auto node = co_await state::read_state_node(*working.state, *working.access, working.node);
  if (!node) co_return std::unexpected(std::move(node).error());
  // Either mark is enough to call the node added. Otherwise the action is Keep and the Modify flag
  // says that it changed; the from side has no node in both cases.
  const bool added = detail::carries(node->flags, DirtyAdd) || detail::carries(node->flags, StagedAdd);
  ScanSide none = working;
  none.node = state::INVALID_NODE;
  state::NodeChange item;
  item.from = detail::change_side(none, path, run, std::nullopt);
  item.to = detail::change_side(working, path, run, *node, disk.observed());
  item.action = added ? state::change_action::Add : state::change_action::Keep;
  item.flags = static_cast<std::uint16_t>(state::change_flags_from_node_flags(node->flags) |
                                          (added ? 0 : state::change_flags::Modify));
  auto sent = co_await state::send_state_diff_item(run.sender, std::move(item));
  if (!sent) co_return sent;
  counters.add(counter::Emitted);
  co_return StateResult<void>{};
}

}  // namespace vossel::scan
