/*
 * Stages deletes for a node that is gone from disk and for what lies below it, children before
 * their directory. The bool handed back up means "something here stays": a directory that gets
 * true from a child is not deleted and passes true on to its own parent. The filter decides which
 * children may go, and the base revision is read only where ignore rules could hold back a tracked
 * node. An error ends the walk at once, and deletes staged before it are not undone here.
 */
#include "vossel/stage/stage_vanished.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/node_cursor.hpp"

namespace vossel::stage {

namespace flags = state::node_flags;

namespace {

constexpr const char* kChangedCheck = "Failed to read the revision the staged tree was built on";
constexpr const char* kListing = "Failed to list directory node children";

constexpr std::uint8_t kBothSets = filter::kFilterIgnoreSet | filter::kFilterViewSet;
constexpr std::uint8_t kTrackedSets = kBothSets | filter::kFilterNoIgnoredDecision;

// Whether the base revision holds the node (so it is tracked).
asio::awaitable<StageResult<bool>> held_by_base(const VanishedContext& c, NodeId node, std::uint16_t node_flags) {
  co_return error_set::add_context<error_set::StageError>(
      co_await state::check_node_changed(c.state, c.access, c.base, node, node_flags), kChangedCheck);
}

}  // namespace

asio::awaitable<StageResult<bool>> stage_vanished_subtree_delete(const VanishedContext& c, NodeId node,
                                                                 std::uint16_t node_flags, std::uint16_t staged_bits,
                                                                 const state::PathValue& path,
                                                                 const filter::FilterPosition& position) {
  // A node already staged as deleted answers false, so it does not hold its parent back, and its
  // children are not walked again.
  if (carries_staged_delete(node_flags, staged_bits)) co_return false;

  // Tested before File, so a node with both bits is kept as a link. The true returned here also
  // keeps each directory above the link.
  if ((node_flags & flags::Link) != 0) {
    VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
               "Link mount " + std::string(path::path_ref_as_str(path)) +
                   " is absent from the file system, keeping the link");
    co_return true;
  }
  if ((node_flags & flags::File) != 0) {
    auto deleted = co_await stage_delete_node(c.state, c.access, node, staged_bits, path, c.tally, c.touched);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
    co_return false;
  }

  auto walk = error_set::add_context<error_set::StageError>(co_await state::open_named_child_walk(c.state, c.access, node),
                                                            kListing);
  if (!walk) co_return std::unexpected(std::move(walk).error());
  const std::uint8_t wanted_sets = c.view_only ? filter::kFilterViewSet : kTrackedSets;
  bool kept = false;
  // Tells a directory that was empty from the start apart from one whose children were all staged
  // as deleted; both reach the end with `kept` false.
  bool had_children = false;
  for (;;) {
    auto child = error_set::add_context<error_set::StageError>(co_await state::next_child_with_name(*walk), kListing);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!child->has_value()) break;
    had_children = true;
    const state::WalkChild& entry = **child;
    const state::PathValue child_path = path::new_shared_path_pair(path::vossel_path_join_child(path, entry.name));
    const bool is_dir = !entry.node.is_file();

    // An ignored child is still staged from disk when the base holds it.
    std::uint8_t sets = wanted_sets;
    // The first query only finds out whether the base has to be read. A refused child that the
    // base holds is asked again below with kTrackedSets, an untracked one with the same sets as
    // here. View-only runs skip this, since they ask for the view set alone.
    if (!c.view_only &&
        filter::filter_admits_path(c.filter, position, child_path, is_dir, kBothSets, true).decision !=
            filter::kFilterAdmitted) {
      auto tracked = co_await held_by_base(c, entry.id, entry.node.flags);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      sets = *tracked ? kTrackedSets : kBothSets;
    }
    const filter::FilterStep step = filter::filter_admits_path(c.filter, position, child_path, is_dir, sets, true);
    // A refused child is not descended into, but its siblings still are. With d/{a, b} and b
    // refused, a is staged as deleted while d stays.
    if (step.decision != filter::kFilterAdmitted) {
      kept = true;
      continue;
    }
    // `entry` points into `child`, which lives until the end of this round, so it stays valid
    // across the recursive wait.
    auto below = co_await stage_vanished_subtree_delete(c, entry.id, entry.node.flags, staged_bits, child_path,
                                                        step.position);
    if (!below) co_return std::unexpected(std::move(below).error());
    kept = kept || *below;
  }
  if (kept) co_return true;

  // No child could decide for an empty directory, so its own filter position does: outside the
  // view it stays, and when ignored it goes only if the base holds it.
  if (!had_children) {
    if (position.outside_view) co_return true;
    if (position.ignored) {
      auto tracked = co_await held_by_base(c, node, node_flags);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      if (!*tracked) co_return true;
    }
  }
  auto deleted = co_await stage_delete_node(c.state, c.access, node, staged_bits, path, c.tally, c.touched);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_return false;
}

}  // namespace vossel::stage
