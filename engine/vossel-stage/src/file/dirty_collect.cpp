/*
 * Collects the dirty paths below one path of a state tree as a single task. The path is walked to
 * a start node, that node is read, and the subtree walk then runs either in the given state or in
 * the state a link leads to. The answer has three forms: an error, no list at all when there is
 * nothing to walk, or a list, which may be empty.
 */
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/stage/dirty_tracking.hpp"
#include "vossel/state/dirty_subtree_paths.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::stage {

namespace {

using error_set::add_context;
using error_set::StageError;

}  // namespace

asio::awaitable<StageResult<std::optional<state::DirtyPathList>>> collect_dirty_paths_task(
    DirtyCollectionRequest request) {
  using Result = StageResult<std::optional<state::DirtyPathList>>;
  // Tested before the two pointers below are dereferenced, so a skipped request needs neither of
  // them.
  if (request.skip) co_return Result{};
  state::State& st = *request.state;
  const state::StoreAccess& access = *request.access;

  NodeId start = state::ROOT_NODE;
  const std::string_view display = path::path_ref_as_str(request.path);
  if (!display.empty()) {
    auto walked = add_context<StageError>(co_await state::walk_path_components(st, access, state::ROOT_NODE, display, false),
                                          "Failed to resolve node for dirty staging");
    if (!walked) co_return std::unexpected(std::move(walked).error());
    // A path the tree doesn't hold is no error here: the caller gets an empty optional, while a
    // failed walk is passed on above.
    if (walked->kind != state::PathWalkOutcome::Kind::Found || state::is_no_node(walked->node)) co_return Result{};
    start = walked->node;
  }
  auto node = add_context<StageError>(co_await state::read_state_node(st, access, start),
                                      "Failed to resolve node for dirty staging");
  if (!node) co_return std::unexpected(std::move(node).error());
  // Files and links known at this first read end the task without a list; only a directory goes
  // on.
  if ((node->flags & (state::node_flags::File | state::node_flags::Link)) != 0) co_return Result{};

  // The node may have become a link since it was looked up; its dirty paths
  // are then those below the folder the link shows, in the linked state.
  auto again = add_context<StageError>(co_await state::read_state_node(st, access, start),
                                       "Failed to resolve node for dirty staging");
  if (!again) co_return std::unexpected(std::move(again).error());
  state::StateResult<std::vector<state::PathValue>> collected;
  if ((again->flags & state::node_flags::Link) != 0) {
    const state::LinkedStateRef linked = state::linked_state_of(*again);
    // The walk starts at the child id stored in the link's record, which counts in the linked
    // state, not in `st`.
    collected = co_await state::collect_dirty_subtree_paths(request.walk, linked.repository, linked.address,
                                                            again->child, request.path, 0);
  } else {
    collected = co_await state::collect_dirty_subtree_paths_in_state(st, access, request.walk, start, request.path, 1);
  }
  auto paths = add_context<StageError>(std::move(collected), "Failed to collect dirty paths");
  if (!paths) co_return std::unexpected(std::move(paths).error());
  co_return std::optional<state::DirtyPathList>(state::DirtyPathList{std::move(*paths)});
}

}  // namespace vossel::stage
