#include "vossel/status/collected_changes.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

asio::awaitable<state::StateDiffStream> spawn_state_diff_stream(diff::StateDiffRequest request) {
  auto stream = co_await diff::start_state_diff(std::move(request));
  co_return stream;
}

asio::awaitable<StatusResult<state::ChangeList>> collect_state_changes(diff::StateDiffRequest request) {
  auto stream = co_await spawn_state_diff_stream(std::move(request));
  auto changes = co_await state::collect_state_diff_stream(stream);
  if (!changes) co_return std::unexpected(StatusError(std::move(changes).error()));
  state::pair_changes_by_content(*changes);
  state::sort_change_records(*changes);
  co_return std::move(*changes);
}

asio::awaitable<LayerPathEntry> open_layer_path_entry(state::SharedState state,
                                                      std::shared_ptr<const state::StoreAccess> access,
                                                      std::string_view path) {
  LayerPathEntry entry{state, access, state::ROOT_NODE};
  if (path.empty()) co_return entry;
  entry.node = state::INVALID_NODE;
  auto found = co_await state::find_node_by_path(*state, *access, path, kNoLinkCrossing);
  if (!found) co_return entry;
  if (state::is_no_node(found->node)) co_return entry;
  entry.node = found->node;
  co_return entry;
}

}  // namespace vossel::status
