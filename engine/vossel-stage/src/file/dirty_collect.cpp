#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/stage/dirty_tracking.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::stage {

namespace {

using error_set::add_context;
using error_set::StageError;

}  // namespace

asio::awaitable<StageResult<std::optional<state::DirtyPathList>>> collect_dirty_paths_task(
    DirtyCollectionRequest request) {
  using Result = StageResult<std::optional<state::DirtyPathList>>;
  if (request.skip) co_return Result{};
  state::State& st = *request.state;
  const state::StoreAccess& access = *request.access;

  NodeId start = state::ROOT_NODE;
  const std::string_view display = path::path_ref_as_str(request.path);
  if (!display.empty()) {
    auto walked = add_context<StageError>(co_await state::walk_path_components(st, access, state::ROOT_NODE, display, false),
                                          "Failed to resolve node for dirty staging");
    if (!walked) co_return std::unexpected(std::move(walked).error());
    if (walked->kind != state::PathWalkOutcome::Kind::Found || state::is_no_node(walked->node)) co_return Result{};
    start = walked->node;
  }
  auto node = add_context<StageError>(co_await state::read_state_node(st, access, start),
                                      "Failed to resolve node for dirty staging");
  if (!node) co_return std::unexpected(std::move(node).error());
  if ((node->flags & (state::node_flags::File | state::node_flags::Link)) != 0) co_return Result{};

  // The node may have become a link since it was looked up; its dirty paths
  // are then those below the folder the link shows, in the linked state.
  auto again = add_context<StageError>(co_await state::read_state_node(st, access, start),
                                       "Failed to resolve node for dirty staging");
  if (!again) co_return std::unexpected(std::move(again).error());
  state::State* walked_state = &st;
  const state::StoreAccess* walked_access = &access;
  state::OpenedLink linked;
  if ((again->flags & state::node_flags::Link) != 0) {
    auto opened = add_context<StageError>(co_await state::open_linked_state(request.walk.open_link, *again),
                                          "Failed to collect dirty paths");
    if (!opened) co_return std::unexpected(std::move(opened).error());
    linked = std::move(*opened);
    walked_state = linked.state.get();
    walked_access = linked.access.get();
    start = again->child;
  }

  state::DirtyPathList list;
  state::PathPair path = path::vossel_path_into_buf(request.path);
  const state::DirtyWalkOptions options{.skip_staged = false, .filter_bypass = state::execution_filter_bypass()};
  auto collected = add_context<StageError>(
      co_await state::collect_dirty_paths(*walked_state, *walked_access, request.walk, path, list, start, options),
      "Failed to collect dirty paths");
  if (!collected) co_return std::unexpected(std::move(collected).error());
  co_return std::optional<state::DirtyPathList>(std::move(list));
}

}  // namespace vossel::stage
