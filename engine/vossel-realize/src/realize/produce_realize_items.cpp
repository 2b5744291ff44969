// The producer of the addition phase: streams the list's additions, moves
// and modifications to the subtree realizer as their nodes are read, so
// writing starts before the whole list is loaded.

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::realize::detail {

asio::awaitable<RealizeResult<void>> produce_realize_items(std::shared_ptr<const state::ChangeList> changes,
                                                           std::shared_ptr<state::RealizeProgress> progress,
                                                           storage::ChannelSender<state::RealizeItem> sender) {
  for (const state::NodeChange& change : *changes) {
    if (change.action == state::change_action::Delete) continue;
    auto node = error_set::add_context<error_set::RealizeError>(co_await state::read_change_state_node(change.to),
                                                                "Failed deserializing state node block");
    if (!node) co_return std::unexpected(std::move(node).error());
    state::RealizeItem item = state::make_realize_item(change, *node);
    if (item.node.is_file()) {
      progress->files_total.fetch_add(1, std::memory_order_relaxed);
      progress->bytes_total.fetch_add(item.node.size, std::memory_order_relaxed);
    }
    if (co_await sender.send(std::move(item)))
      co_return std::unexpected(error_set::realize_error_message("Recursion task failed"));
  }
  progress->producer_finished.store(true, std::memory_order_relaxed);
  state::send_realize_progress(*progress);
  co_return RealizeResult<void>{};
}

}  // namespace vossel::realize::detail
