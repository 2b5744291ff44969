/*
 * Keeps moves and copies from crossing a link and passes a moved node's marks on to its new
 * ancestors. A source path must lead to a plain node of the state itself, while a destination may
 * not exist yet and is then judged by its nearest existing ancestor. Both rest on
 * check_move_path_outside_links, whose NodeNotFound error the destination search relies on to go
 * on upwards.
 */
#include "vossel/link/move_checks.hpp"

#include <string>

#include "vossel/state/node_marks.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {

state::StateErrorSet move_across_link_error(std::string_view path) {
  return state::internal_error("Moving or copying a path into, out of or within a link, or a link's mount, at " +
                               std::string(path));
}

asio::awaitable<StateResult<NodeId>> check_move_path_outside_links(const LinkOpener& open_link, state::State& state,
                                                                   const state::StoreAccess& access,
                                                                   std::string_view path) {
  auto found = co_await state::find_node_by_path(state, access, path, open_link);
  if (!found) co_return std::unexpected(std::move(found).error());
  state::Hash32 own_address{};
  {
    // The address is copied under the shared lock, and the lock is gone before the next co_await.
    std::shared_lock table(state.table_lock);
    own_address = state.table.address;
  }
  // The repository alone would not reveal a link back into the same repository at another state,
  // so the state address is compared too.
  if (found->repository != access.repository_id || found->state != own_address)
    co_return std::unexpected(move_across_link_error(path));
  auto node = co_await state::read_state_node(state, access, found->node);
  if (!node) co_return std::unexpected(std::move(node).error());
  // The mount node lies in this state and passes the test above, so it needs its own.
  if (node->is_link()) co_return std::unexpected(move_across_link_error(path));
  co_return found->node;
}

// Returns the node if the path exists and an empty optional if it is free. For "a/b/c" where only
// "a" exists, it tries "a/b/c", "a/b" and "a", then reports it free; if "a" were a link, it would
// fail.
asio::awaitable<StateResult<std::optional<NodeId>>> find_move_destination_node(const LinkOpener& open_link,
                                                                               state::State& state,
                                                                               const state::StoreAccess& access,
                                                                               std::string_view path) {
  std::string_view tried = path;
  bool first = true;
  for (;;) {
    auto checked = co_await check_move_path_outside_links(open_link, state, access, tried);
    if (checked) {
      if (first) co_return std::optional<NodeId>(*checked);
      co_return std::optional<NodeId>();
    }
    if (!checked.error().is<error_set::NodeNotFound>()) co_return std::unexpected(std::move(checked).error());
    first = false;
    const std::size_t slash = tried.rfind('/');
    // A missing top-level path has only the root above it, which needs no check.
    if (slash == std::string_view::npos) co_return std::optional<NodeId>();
    tried = tried.substr(0, slash);
  }
}

asio::awaitable<StateResult<void>> mark_moved_node_ancestors(state::State& state, const state::StoreAccess& access,
                                                             NodeId node, NodeId previous_parent,
                                                             std::uint16_t moved_flags,
                                                             std::optional<std::uint32_t> ext_value) {
  // A move that stays in the same folder keeps its ancestors, so there is nothing to pass on.
  if (node == state::ROOT_NODE || node == previous_parent) co_return StateResult<void>{};
  state::MarkRequest request;
  request.node = node;
  request.staged = state::MarkPart{static_cast<std::uint16_t>(moved_flags & state::node_flags::StagedBits), false};
  request.dirty = state::MarkPart{static_cast<std::uint16_t>(moved_flags & state::node_flags::DirtyBits), false};
  request.ext_value = ext_value;
  co_return co_await state::mark_node_and_ancestors(state, access, request);
}

}  // namespace vossel::link
