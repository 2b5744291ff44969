/*
 * Helpers for comparing one child of a folder with what the disk shows: reading a node with its
 * stored name, marking and reporting a node as added, and following links into the trees they
 * point to. Link work runs in two steps: resolve_side_snapshots turns link nodes into sides of the
 * linked states, and collect_side_link_mounts takes that result to find the mounts inside them.
 * Nothing is kept between calls. A failed read or open goes back to the caller as the error, apart
 * from an invalid child name, which gives a skip.
 */
#include "vossel/scan/child_helpers.hpp"

#include <cstring>

#include "scan_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/scan/scan_handlers.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/state_data/link_mounts.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {

using namespace detail::nf;

asio::awaitable<StateResult<ChildRead>> read_child_with_name(const ScanSide& side, const PathValue& parent,
                                                             std::string_view expected_name) {
  auto block = co_await state::get_state_node_block_with_names(*side.state, *side.access,
                                                               state::block_index_of(side.node));
  if (!block) co_return std::unexpected(std::move(block).error());
  ChildRead out;
  std::string name;
  // Record and name in one hold of the block's lock, so they always match.
  auto read = state::read_node_and_name(**block, state::slot_of(side.node), out.record, name);
  if (!read) {
    // Only a name the name check refuses is skipped; a name past the store
    // or not UTF-8 is damage, and hiding the entry would pass it as unchanged.
    if (!read.error().is<error_set::InvalidPath>()) co_return std::unexpected(std::move(read).error());
    // The name is checked a second time for the log text alone: a refusal here gives the more
    // specific message, otherwise the read's own error is logged. The entry is skipped either way.
    const auto check = state::validate_node_name(name);
    VOSSEL_LOG(base::kLogError, state::kDiffLogTarget,
               "Skipping node " + std::to_string(side.node) +
                   " with invalid name: " + (check ? read.error().display() : check.error().display()));
    out.skip = true;
    co_return out;
  }
  // The comparison is exact, so a difference in letter case alone counts. With parent "src",
  // stored name "Readme" and expected name "readme", rename_path becomes "src/Readme": the state's
  // spelling, not the caller's. It stays empty when the two agree.
  if (name != expected_name)
    out.rename_path = path::new_shared_path_pair(path::vossel_path_join_child(parent, name));
  co_return out;
}

PathValue node_path_or_join(const std::optional<PathValue>& rename_path, const PathValue& parent,
                            std::string_view name) {
  if (rename_path) return *rename_path;
  return path::new_shared_path_pair(path::vossel_path_join_child(parent, name));
}

asio::awaitable<StateResult<void>> record_new_node_added(const ScanSide& working, const PathValue& path,
                                                         ScanMode mode, std::uint16_t node_flags, const ScanRun& run,
                                                         ScanCounters& counters, const DiskInfo& disk) {
  auto node = co_await state::read_state_node(*working.state, *working.access, working.node);
  if (!node) co_return std::unexpected(std::move(node).error());
  // Outside Stage scans a node that already has all bits of DirtyAdd is not marked again; a Stage
  // scan marks it regardless, since the staged mark is still due. The DiffOnly modes write nothing
  // here.
  if (stages(mode) || (node->flags & DirtyAdd) != DirtyAdd) {
    if (writes(mode)) {
      auto marked =
          co_await detail::mark(working, detail::change_mark(working.node, mode, node_flags, StagedAdd, 0x7FE0, DirtyAdd));
      if (!marked) co_return marked;
    }
  }
  // Comes after the mark because the item shows the node as it now stands; sent earlier, it would
  // carry the old flags.
  co_return co_await emit_node_diff_item(working, path, run, counters, disk);
}

asio::awaitable<StateResult<SideLinks>> resolve_side_snapshots(const std::optional<ScanSide>& a_link,
                                                               const std::optional<ScanSide>& b_link,
                                                               const ScanRun& run) {
  SideLinks out;
  // This lambda is a coroutine that reaches `run` through its closure, so the closure must outlive
  // each call. Both calls are awaited below while it is still in scope.
  auto resolve = [&run](const ScanSide& link) -> asio::awaitable<StateResult<ScanSide>> {
    auto record = co_await state::read_state_node(*link.state, *link.access, link.node);
    if (!record) co_return std::unexpected(std::move(record).error());
    auto opened = co_await state::open_linked_state(run.open_link, *record);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    // A link's child field names a node of the linked state, so it is paired with the state and
    // access just opened, not with those of the link.
    co_return ScanSide{opened->state, opened->access, record->child};
  };
  if (a_link) {
    auto a = co_await resolve(*a_link);
    if (!a) co_return std::unexpected(std::move(a).error());
    out.a = std::move(*a);
  }
  if (b_link) {
    auto b = co_await resolve(*b_link);
    if (!b) co_return std::unexpected(std::move(b).error());
    out.b = std::move(*b);
  }
  co_return out;
}

asio::awaitable<StateResult<std::vector<PathValue>>> collect_side_link_mounts(const SideLinks& sides,
                                                                              const PathValue& base) {
  std::vector<state_data::LinkMountSource> roots;
  if (sides.a && sides.a->node != state::INVALID_NODE) roots.push_back({sides.a->state, sides.a->access, sides.a->node});
  if (sides.b && sides.b->node != state::INVALID_NODE) {
    // When both sides are the same node reached through the same state and access objects, one
    // root is enough; a second would walk the same tree again. A difference in any of the three
    // keeps both roots.
    bool same = false;
    if (!roots.empty() && roots[0].state == sides.b->state && roots[0].access == sides.b->access &&
        roots[0].stop == sides.b->node)
      same = true;
    if (!same) roots.push_back({sides.b->state, sides.b->access, sides.b->node});
  }
  co_return co_await state_data::collect_distinct_link_mount_paths(roots, base);
}

asio::awaitable<StateResult<std::optional<std::uint64_t>>> read_file_mtime_record(const state_data::FileProbe& probe,
                                                                                  const PathValue& path) {
  co_return co_await state::fetch_modified_time_record(probe.records, path);
}

}  // namespace vossel::scan
