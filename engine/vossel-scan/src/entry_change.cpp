/*
 * Settles one compared entry according to its change code, by marking its node where the mode
 * writes, sending the change and raising a counter. The dispatcher at the end picks a helper for
 * the unchanged, modified and missing-node codes and hands the others to the subtree replacement.
 * A failed store read, mark or report ends the work at once with its error. The three helpers here
 * give back INVALID_NODE on success, even when a node was made.
 */
#include "vossel/scan/entry_change.hpp"

#include "scan_support.hpp"
#include "vossel/scan/scan_add.hpp"
#include "vossel/scan/scan_handlers.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

using namespace detail::nf;

// The rename test comes first, so an entry that moved with the same content is counted as changed
// and never reaches the reference comparison or the clearing of Dirty.
asio::awaitable<StateResult<NodeId>> unchanged(const EntryChange& c, const ScanRun& run, ScanCounters& counters) {
  const ScanEntry& e = c.entry;
  const bool valid = detail::is_real_node(e.a.node);
  if (c.rename_path) {
    if (stages(e.mode) && valid) {
      auto marked =
          co_await detail::mark(e.a, detail::change_mark(e.a.node, e.mode, e.node_flags(), StagedMove, 0x7FE0, DirtyMove));
      if (!marked) co_return std::unexpected(std::move(marked).error());
    }
    // Flags of 0 leave the report with the rename path alone, where the modified case sends Modify
    // beside it.
    auto reported = co_await detail::report_node_checked(e, run, 0, c.rename_path);
    if (!reported) co_return std::unexpected(std::move(reported).error());
    counters.add(counter::Changed);
    co_return state::INVALID_NODE;
  }
  if (e.modified_against_reference) {
    auto recorded = co_await record_changed_file(e, run, counters);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
    co_return state::INVALID_NODE;
  }
  counters.add(counter::Unchanged);
  // Only a file can be back to its recorded content: a folder's Dirty is the
  // trace of marks below it, which a code 0 for the folder itself (a link on
  // disk where it was) says nothing about.
  if (writes(e.mode) && valid && c.node_read && (e.flags & Dirty) != 0 && (e.flags & File) != 0) {
    // Reached only when Dirty is set, so an unchanged file without that mark costs no store write.
    auto cleared = co_await state::clear_state_node(*e.a.state, *e.a.access, e.a.node, state::ClearMode::ClearDirty);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
  }
  co_return state::INVALID_NODE;
}

asio::awaitable<StateResult<NodeId>> modified(const EntryChange& c, const ScanRun& run, ScanCounters& counters) {
  const ScanEntry& e = c.entry;
  // A move wins over a modification in the marks: a file renamed and edited gets StagedMove or
  // DirtyMove, while its report still carries Modify together with the rename path.
  const bool move = c.rename_path.has_value();
  if (writes(e.mode) && detail::is_real_node(e.a.node)) {
    if (stages(e.mode)) {
      if (auto sized = co_await record_node_size(e.a, e.disk); !sized) co_return std::unexpected(sized.error());
    }
    auto marked = co_await detail::mark(
        e.a, detail::change_mark(e.a.node, e.mode, e.node_flags(), move ? StagedMove : StagedModify, 0x7FE0,
                                 move ? DirtyMove : DirtyModify));
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  auto reported = co_await detail::report_node_checked(e, run, state::change_flags::Modify, c.rename_path);
  if (!reported) co_return std::unexpected(std::move(reported).error());
  counters.add(counter::Changed);
  co_return state::INVALID_NODE;
}

asio::awaitable<StateResult<NodeId>> added(const EntryChange& c, const ScanRun& run, ScanCounters& counters) {
  const ScanEntry& e = c.entry;
  // A copy of the working side keeps its state and access, so the empty half of the pair still
  // says which state it belongs to.
  ScanSide none = e.a;
  none.node = state::INVALID_NODE;
  // No node is made on this road: the report pairs the reference side's node with what was
  // observed on disk.
  if (c.is_folder || reports_only(e.mode)) {
    // A reference node that cannot be read is a store fault: taken for none,
    // the entry would be reported without the node it pairs with.
    auto reference = co_await detail::read_node_checked(e.b);
    if (!reference) co_return std::unexpected(std::move(reference).error());
    auto from_side = detail::change_side(e.b, e.path, run, *reference);
    auto to_side = detail::change_side(none, e.path, run, std::nullopt, e.disk.observed());
    auto reported = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Add, 0, run, e.filter);
    if (!reported) co_return std::unexpected(std::move(reported).error());
    counters.add(counter::Added);
    co_return state::INVALID_NODE;
  }
  // The node has to exist before the report, because the new side is built from the record read
  // back below.
  auto made = co_await scan_add_entry_node(e, false);
  if (!made) co_return std::unexpected(std::move(made).error());
  ScanSide fresh = e.a;
  fresh.node = *made;
  // The node was just made: failing to read it back is a store fault, not an absence.
  auto record = co_await detail::read_node_checked(fresh);
  if (!record) co_return std::unexpected(std::move(record).error());
  auto from_side = detail::change_side(none, e.path, run, std::nullopt);
  auto to_side = detail::change_side(fresh, e.path, run, *record, e.disk.observed());
  auto reported = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Add, 0, run, e.filter);
  if (!reported) co_return std::unexpected(std::move(reported).error());
  counters.add(counter::Added);
  co_return state::INVALID_NODE;
}

}  // namespace

asio::awaitable<StateResult<NodeId>> apply_entry_change(const EntryChange& change, const ScanRun& run,
                                                        ScanCounters& counters) {
  switch (change.code) {
    case change_code::Unchanged:
      co_return co_await unchanged(change, run, counters);
    case change_code::Modified:
      co_return co_await modified(change, run, counters);
    case change_code::NoNode:
      co_return co_await added(change, run, counters);
    default:
      // The last argument is false for FileOverNode alone and true for the other codes that land
      // here; the result is passed on as it comes.
      co_return co_await replace_entry_subtree(change.entry, run, counters, change.code != change_code::FileOverNode);
  }
}

}  // namespace vossel::scan
