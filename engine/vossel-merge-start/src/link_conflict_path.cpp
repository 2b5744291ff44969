/*
 * Gives a conflicted path with its folder spelled as the linked state has it, while the last name
 * is kept as passed in. The file itself is not looked up, so it may be absent from the state.
 */
#include "vossel/merge_start/link_conflict_path.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::merge_start {

asio::awaitable<MergeResult<std::optional<std::string>>> link_conflict_node_path(state::State& linked,
                                                                               const state::StoreAccess& access,
                                                                               std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A path without a slash has no folder to look up.
  if (slash == std::string_view::npos) co_return std::optional<std::string>(name);
  // For "src/lib/a.txt" this looks up "src/lib" and later appends "a.txt". A missing folder gives
  // an empty optional, not an error.
  auto folder = co_await state::find_node_by_path(linked, access, path.substr(0, slash), state::LinkOpener{});
  if (!folder) {
    if (folder.error().is<error_set::NodeNotFound>()) co_return std::optional<std::string>{};
    co_return std::unexpected(MergeError(std::move(folder).error()));
  }
  if (folder->node == 0 || folder->node == state::INVALID_NODE) co_return std::optional<std::string>{};
  auto spelled = co_await state::get_state_node_path(linked, access, folder->node);
  if (!spelled) co_return std::unexpected(MergeError(std::move(spelled).error()));
  co_return std::optional<std::string>(spelled->empty() ? name : *spelled + "/" + name);
}

}  // namespace vossel::merge_start
