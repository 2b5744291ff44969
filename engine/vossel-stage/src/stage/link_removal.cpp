/*
 * Drops the state's link entry for a node that is about to change kind, finding it by the id
 * packed into the node's address; a node that is not a link is left alone and counts as success.
 */
#include "vossel/stage/link_removal.hpp"

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/link_list.hpp"

namespace vossel::stage {

asio::awaitable<StageResult<void>> remove_link_for_kind_change(state::State& state, const state::StoreAccess& access,
                                                               NodeId node) {
  auto record = error_set::add_context<error_set::StageError>(co_await state::read_state_node(state, access, node),
                                                              "Failed deserializing state node block");
  if (!record) co_return std::unexpected(std::move(record).error());
  if (!record->is_link()) co_return StageResult<void>{};
  // The id is the 16 bytes behind the 32-byte state hash, bytes 32 to 47 of the address.
  std::array<std::uint8_t, 16> link_id{};
  std::copy_n(record->address.begin() + 32, link_id.size(), link_id.begin());
  auto removed = co_await state::remove_state_link(state, access, link_id, node);
  if (!removed) co_return std::unexpected(error_set::StageError(std::move(removed).error()));
  co_return StageResult<void>{};
}

}  // namespace vossel::stage
