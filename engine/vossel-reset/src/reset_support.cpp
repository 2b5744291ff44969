/*
 * Helpers the reset walk leans on: containment tests on path keys, the mount path list, and reads
 * of names and nodes from a state. The two readers split a node id into a block index and a slot,
 * load that block and look at the slot, passing a failed load back as an error value.
 */
#include "reset_support.hpp"

#include "vossel/state/node_cursor.hpp"
#include "vossel/state/state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

bool key_at_or_below(const path::VosselPath& path, const path::VosselPath& ancestor) {
  const std::string_view key = path::path_entry_as_str(path);
  const std::string_view top = path::path_entry_as_str(ancestor);
  // An empty ancestor key is the root, and everything lies below it.
  if (top.empty()) return true;
  if (key.size() < top.size() || !key.starts_with(top)) return false;
  // A bare prefix is not enough: "ab/c" is below "ab", but "abc" is not, because the character
  // after the prefix must be a separator.
  return key.size() == top.size() || key[top.size()] == '/';
}

std::vector<path::VosselPath> all_mount_paths(const WalkInputs& inputs) {
  std::vector<path::VosselPath> out = inputs.repository->link_mount_paths;
  const auto& own = inputs.repository->layer_mount;
  // A mount that is the repository's own layer mount, or lies above it, is left out. With own
  // mount "a/b", the mount "a" is skipped and "a/b/c" is kept.
  for (const auto& mount : inputs.context->layer_mount_paths)
    if (!own || !key_at_or_below(*own, mount)) out.push_back(mount);
  return out;
}

asio::awaitable<state::StateResult<std::string>> read_node_name(state::State& state, const state::StoreAccess& access,
                                                                 state::NodeId node) {
  auto block = co_await state::get_state_node_block_with_names(state, access, state::block_index_of(node));
  if (!block) co_return std::unexpected(std::move(block).error());
  co_return state::lookup_node_name_in_block(**block, state::slot_of(node));
}

asio::awaitable<ResetResult<std::optional<state::Node>>> read_working_node(const WalkInputs& inputs, state::NodeId id) {
  // Ids come from the target, so one may lie past the blocks the working state has. Checking first
  // makes that "no node" instead of a failed block read.
  if (id == state::INVALID_NODE || state::block_index_of(id) >= inputs.working_block_count)
    co_return std::optional<state::Node>{};
  auto block = co_await state::get_state_node_block(*inputs.working, *inputs.repository->access, state::block_index_of(id));
  if (!block)
    co_return std::unexpected(store_read_failure(std::move(block).error(), "reading a node block",
                                                 "Failed deserializing state node block"));
  state::Node node;
  {
    // The node is copied out under the block's shared lock, so the checks below work on the copy
    // after the lock is released.
    std::shared_lock guard((*block)->lock);
    node = (*block)->content.image.node(state::slot_of(id));
  }
  if (node.is_discarded()) co_return std::optional<state::Node>{};
  co_return std::optional<state::Node>(node);
}

asio::awaitable<state::StateResult<bool>> holds_dirty_or_staged(state::State& s, const state::StoreAccess& access) {
  co_return co_await state::any_child_matches(s, access, state::ROOT_NODE, [](const state::Node& n) {
    return (n.flags & (state::node_flags::Dirty | state::node_flags::Staged)) != 0;
  });
}

error_set::FileResetError store_read_failure(state::StateErrorSet error, std::string_view login_context,
                                             std::string_view other_context) {
  // The kind must be read before `error` is moved into the result.
  const auto kind = error.kind();
  const bool login = kind == error_set::KindId::NotAuthenticated || kind == error_set::KindId::NotAuthorized;
  return error_set::FileResetError(std::move(error)).context(login ? login_context : other_context);
}

}  // namespace vossel::reset
