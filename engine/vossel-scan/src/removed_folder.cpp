/*
 * Walks the state's nodes for a folder that is gone from disk and reports what was removed.
 * Staging modes go bottom up: a folder is marked and reported after its children, and only if
 * nothing below it was held back. Other modes go top down and keep folders on a pending list until
 * a removed file or an empty folder below confirms them. In both walks the filter result of a
 * folder is carried into its children, and a delete is marked, where the mode asks for it, before
 * it is sent.
 */
#include "vossel/scan/removed_folder.hpp"

#include "scan_support.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

using namespace detail::nf;

// Holds the record already read while listing, so the walks can test the child's kind without
// another store read.
struct NamedChild {
  NodeId id = state::INVALID_NODE;
  state::Node record;
  PathValue path;
};

// The folder's live children with their paths; a child whose stored name is
// not a usable component is left out (the name lookup logs it) and counted
// in `unnamed`.
asio::awaitable<StateResult<std::vector<NamedChild>>> named_children(const ScanSide& side, NodeId folder,
                                                                     const PathValue& path,
                                                                     std::size_t* unnamed = nullptr) {
  auto listed = co_await state::collect_child_entries(*side.state, *side.access, folder, false, false, detail::kNoLinks);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<NamedChild> out;
  out.reserve(listed->entries.size());
  for (const auto& entry : listed->entries) {
    // Two levels of failure: an error of the read itself ends the listing, while an empty name
    // only drops this child.
    auto name = co_await state::read_node_name(*side.state, *side.access, entry.node);
    if (!name) co_return std::unexpected(std::move(name).error());
    if (!*name) {
      if (unnamed) ++*unnamed;
      continue;
    }
    auto record = co_await state::read_state_node(*side.state, *side.access, entry.node);
    if (!record) co_return std::unexpected(std::move(record).error());
    // Discarded children are dropped without being counted, so a folder whose named children are
    // all discarded looks empty to the walks.
    if (record->is_discarded()) continue;
    out.push_back({entry.node, *record, path::new_shared_path_pair(path::vossel_path_join_child(path, **name))});
  }
  co_return out;
}

// Advances from the parent's filter state, so it must be given the walk of the folder that holds
// the child, not the child's own.
state::FilterOutcome decide_child(const ScanRun& run, const RemovedWalk& walk, const NamedChild& child) {
  return state::advance_filter_state(*run.filter, walk.filter, path::path_ref_as_str(child.path),
                                     path::path_entry_as_str(child.path), child.record.is_directory(),
                                     run.request_flags);
}

// Mode, node flags and the side's state and access are copied from the parent's walk; the node
// flags are therefore those of the walk's start at every depth.
RemovedWalk child_walk(const RemovedWalk& walk, const NamedChild& child, const state::FilterState& filter) {
  RemovedWalk out = walk;
  out.side.node = child.id;
  out.record = child.record;
  out.path = child.path;
  out.filter = filter;
  return out;
}

state::MarkRequest removal_mark(NodeId node, ScanMode mode, std::uint16_t node_flags) {
  return detail::change_mark(node, mode, node_flags, StagedDelete, 0x7FE0, DirtyDelete);
}

// For a/b with files f and g, the list holds a and b when f is reached; f flushes it, so a, b and
// f are reported in that order. At g the list is empty and only g is sent.
asio::awaitable<StateResult<bool>> walk_lazily(const RemovedWalk& walk, const ScanRun& run, ScanCounters& counters,
                                               PendingRemovals& pending) {
  // A link is neither reported nor a reason to flush, yet as a listed child it still keeps its
  // folder from counting as empty.
  if (walk.record.is_link()) co_return false;
  if (walk.record.is_file()) {
    // The folders above must go out before the file, so that a parent's delete precedes its
    // child's.
    if (auto flushed = co_await report_pending_removals(walk.side, pending, walk.mode, walk.node_flags, run, counters);
        !flushed)
      co_return std::unexpected(std::move(flushed).error());
    if (marks_dirty(walk.mode)) {
      if (auto marked = co_await detail::mark(walk.side, removal_mark(walk.side.node, walk.mode, walk.node_flags));
          !marked)
        co_return std::unexpected(std::move(marked).error());
    }
    auto sent = co_await send_node_delete_change(walk.side, walk.side.node, walk.path, run, counters);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    co_return false;
  }

  const bool root = walk.path.is_root();
  // Without requested paths every folder is pushed, the root included. With them, the root and the
  // folders matched by the test are walked but never put on the list.
  const bool pushes = run.requested_paths.empty() ? true : (!root && !detail::requested_at_or_below(run, walk.path));
  // Remembers the length without this folder. If it was 1, the push makes it 2, and withdrawing
  // the folder cuts the list back to 1, leaving its parent pending. After a flush the length is 0
  // and there is nothing to cut.
  const std::size_t before = pending.size();
  if (pushes) pending.emplace_back(walk.side.node, walk.path);

  std::size_t unnamed = 0;
  auto children = co_await named_children(walk.side, walk.side.node, walk.path, &unnamed);
  if (!children) co_return std::unexpected(std::move(children).error());
  bool kept = false;
  for (const auto& child : *children) {
    const auto decided = decide_child(run, walk, child);
    if (decided.decision != state::kAdmitted) {
      state::announce_filtered_path(path::path_ref_as_str(child.path), decided.decision);
      continue;
    }
    const RemovedWalk below_walk = child_walk(walk, child, decided.state);
    auto below = co_await walk_lazily(below_walk, run, counters, pending);
    if (!below) co_return below;
    kept = kept || *below;
  }
  if (kept) co_return true;
  // A child passed over for its name still makes the folder non-empty: the
  // folder is not reported as removed on its own.
  if (!children->empty() || unnamed != 0 || detail::partly_admitted(walk.filter, run.request_flags)) {
    // Whatever below was reported flushed the list already; what is left of
    // this folder's pushes is withdrawn.
    if (pushes && pending.size() > before) pending.resize(before);
    co_return false;
  }
  // An empty folder has no file to confirm its removal, so it flushes the list itself, together
  // with the pending folders above it.
  if (auto flushed = co_await report_pending_removals(walk.side, pending, walk.mode, walk.node_flags, run, counters);
      !flushed)
    co_return std::unexpected(std::move(flushed).error());
  co_return false;
}

}  // namespace

// The pending list lives for one call, shared by the whole recursion below it.
asio::awaitable<StateResult<bool>> walk_removed_folder(const RemovedWalk& walk, const ScanRun& run,
                                                       ScanCounters& counters) {
  if (stages(walk.mode)) co_return co_await walk_removed_folder_staged(walk, run, counters);
  PendingRemovals pending;
  co_return co_await walk_lazily(walk, run, counters, pending);
}

// True means that something stays and the folders above must stay too. With a.txt admitted and
// b.log filtered out, a.txt is marked and reported, b.log sets held, and the folder returns true
// without a mark.
asio::awaitable<StateResult<bool>> walk_removed_folder_staged(const RemovedWalk& walk, const ScanRun& run,
                                                              ScanCounters& counters) {
  // Links are held back here, which keeps every folder above them as well.
  if (walk.record.is_link()) co_return true;
  if (!walk.record.is_file()) {
    bool held = !run.requested_paths.empty() && (walk.path.is_root() || detail::requested_at_or_below(run, walk.path));
    auto children = co_await named_children(walk.side, walk.side.node, walk.path);
    if (!children) co_return std::unexpected(std::move(children).error());
    for (const auto& child : *children) {
      const auto decided = decide_child(run, walk, child);
      if (decided.decision != state::kAdmitted) {
        held = true;
        continue;
      }
      const RemovedWalk below_walk = child_walk(walk, child, decided.state);
      auto below = co_await walk_removed_folder_staged(below_walk, run, counters);
      if (!below) co_return below;
      // The child was walked before this line, so an earlier held sibling does not stop the later
      // ones from being removed.
      held = held || *below;
    }
    if (held || (children->empty() && detail::partly_admitted(walk.filter, run.request_flags))) co_return true;
  }
  if (auto marked = co_await detail::mark(walk.side, removal_mark(walk.side.node, walk.mode, walk.node_flags));
      !marked)
    co_return std::unexpected(std::move(marked).error());
  auto sent = co_await send_node_delete_change(walk.side, walk.side.node, walk.path, run, counters);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return false;
}

asio::awaitable<StateResult<void>> report_pending_removals(const ScanSide& side, PendingRemovals& pending,
                                                           ScanMode mode, std::uint16_t node_flags,
                                                           const ScanRun& run, ScanCounters& counters) {
  // The list is emptied before the first suspension. Callers compare its size afterwards, and a
  // failure halfway leaves no entry that a later flush would send again.
  PendingRemovals taken = std::exchange(pending, {});
  for (const auto& [node, path] : taken) {
    if (writes(mode)) {
      if (auto marked = co_await detail::mark(side, removal_mark(node, mode, node_flags)); !marked) co_return marked;
    }
    if (auto sent = co_await send_node_delete_change(side, node, path, run, counters); !sent) co_return sent;
  }
  co_return StateResult<void>{};
}

// The side gives only state and access; the node comes from its own argument, which lets the flush
// send many nodes with one side.
asio::awaitable<StateResult<void>> send_node_delete_change(const ScanSide& side, NodeId node, const PathValue& path,
                                                           const ScanRun& run, ScanCounters& counters) {
  ScanSide at = side;
  at.node = node;
  // Read after the callers' marks, so the flags in the report come from the record as it stands by
  // then.
  auto record = co_await state::read_state_node(*side.state, *side.access, node);
  if (!record) co_return std::unexpected(std::move(record).error());
  ScanSide none = side;
  none.node = state::INVALID_NODE;
  // Nothing of the disk goes into the report: the node is gone from it, and
  // the record says what the state held.
  state::NodeChange change;
  change.from = detail::change_side(at, path, run, *record);
  change.to = detail::change_side(none, path, run, std::nullopt);
  change.flags = state::change_flags_from_node_flags(record->flags);
  change.action = state::change_action::Delete;
  auto sent = co_await state::send_state_diff_item(run.sender, std::move(change));
  if (!sent) co_return sent;
  // Counted only once the change was sent, so a failed send adds nothing.
  counters.add(counter::Removed);
  co_return StateResult<void>{};
}

}  // namespace vossel::scan
