/*
 * Turns one node change into a status event and keeps the running counts behind the summary event.
 * Counting and the summary share one statistics object made of relaxed atomics. Building a path
 * event touches neither the counters nor the event sink, so counting and emitting are separate
 * calls.
 */
#include "vossel/status/status_types.hpp"

#include "vossel/path/vossel_path.hpp"

namespace vossel::status {

namespace {

// A plain nonzero test would accept part of a multi-bit value: flags 1 with bits 3 leaves 1, which
// is not 3, so this is false.
bool all_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

}  // namespace

std::shared_ptr<StatusStatistics> new_status_statistics() { return std::make_shared<StatusStatistics>(); }

// Each counter is loaded on its own, so a summary read during counting may mix earlier and later
// values.
VosselRepositoryStatusSummaryEventData read_status_statistics(const StatusStatistics& s) {
  constexpr auto r = std::memory_order_relaxed;
  return {s.added.load(r), s.deleted.load(r), s.modified.load(r), s.moved.load(r),
          s.copied.load(r), s.hash_checks.load(r), s.mtime_matches.load(r)};
}

VosselRepositoryStatusPathEventData build_path_status_event(const state::NodeChange& change, std::uint64_t size) {
  namespace cf = state::change_flags;
  using state::change_action::Add;
  using state::change_action::Delete;
  using state::change_action::Move;
  VosselRepositoryStatusPathEventData out;
  // A deleted node has its path on the from side.
  const auto& shown = change.action == Delete ? change.from.mapping.path : change.to.mapping.path;
  out.path = storage::EventText::copy(path::path_ref_as_str(shown));
  out.size = size;
  // Actions outside 1 to 4 become 0, which count_change_kind counts as modified.
  out.change_kind = change.action >= 1 && change.action <= 4 ? change.action : 0;
  const state::NodeId b_node = change.to.mapping.node;
  const bool b_valid = b_node != 0 && b_node != state::INVALID_NODE;
  // Without an add, a move or a usable node on the to side, the flags come from the from side.
  const std::uint16_t node_flags =
      change.action == Add || change.action == Move || b_valid ? change.to.flags : change.from.flags;
  out.node_kind = (node_flags & state::node_flags::File) ? 1 : (node_flags & state::node_flags::Link) ? 2 : 0;
  const std::uint16_t f = change.flags;
  out.staged = (f & cf::Staged) != 0;
  out.merge = (f & cf::Merge) != 0;
  out.conflict = all_bits(f, cf::Conflict);
  out.unresolved_conflict = out.conflict && !all_bits(f, cf::ConflictTheirs) && !all_bits(f, cf::ConflictMine) &&
                            !all_bits(f, cf::ConflictResolved);
  out.automerged = all_bits(f, cf::ConflictAutomerged);
  out.resolved_mine = all_bits(f, cf::ConflictMine);
  out.resolved_theirs = all_bits(f, cf::ConflictTheirs);
  out.dirty = (f & cf::Dirty) != 0;
  if (change.action == Move) {
    const auto& from = change.from.mapping.path;
    // An empty display range leaves old_path at its default.
    if (from.display_start < from.display_end) out.old_path = storage::EventText::copy(path::path_ref_as_str(from));
  }
  return out;
}

void emit_path_status_event(VosselRepositoryStatusPathEventData event) {
  storage::emit_engine_event(storage::EngineEvent{kStatusPathEvent, std::any(std::move(event))});
}

void count_change_kind(StatusStatistics& statistics, std::uint16_t change_kind) {
  constexpr auto r = std::memory_order_relaxed;
  switch (change_kind) {
    case 1: statistics.added.fetch_add(1, r); break;
    case 2: statistics.deleted.fetch_add(1, r); break;
    case 3: statistics.moved.fetch_add(1, r); break;
    case 4: statistics.copied.fetch_add(1, r); break;
    default: statistics.modified.fetch_add(1, r); break;
  }
}

}  // namespace vossel::status
