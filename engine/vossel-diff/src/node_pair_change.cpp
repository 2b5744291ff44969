/*
 * Sends the change record for one node pair, then expands an added or deleted folder into records
 * for its contents. A pair of roots gets no record of its own. The record goes out before the
 * expansion starts, and a failed send ends the call.
 */
#include "vossel/diff/node_pair_change.hpp"

#include "vossel/diff/diff_budget.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::diff {

namespace {

using state::INVALID_NODE;
using state::Node;
using state::NodeId;

bool real_node(NodeId id) { return id != state::ROOT_NODE && id != INVALID_NODE; }

}  // namespace

asio::awaitable<state::StateResult<void>> send_node_pair_change(NodePairChange r, const state::DiffSender& sender) {
  const bool roots = r.from.mapping.node == state::ROOT_NODE && r.to.mapping.node == state::ROOT_NODE;
  Node last{};
  if (!roots) {
    Node first{};
    // The new side supplies the record's flags whenever it has a real node, even for a Delete.
    const state::NodeChangeState* side = real_node(r.to.mapping.node)     ? &r.to
                                         : real_node(r.from.mapping.node) ? &r.from
                                                                          : nullptr;
    if (side) {
      auto read = co_await state::read_change_state_node(*side);
      if (!read) co_return state::StateResult<void>{};
      first = *read;
    }
    last = first;
    // When a file replaces a folder, the Delete has taken its flags from the new file, yet the old
    // folder is what must be expanded. Without this second read the file test below would end the
    // call.
    if (r.action == state::change_action::Delete && real_node(r.from.mapping.node) && side != &r.from) {
      auto read = co_await state::read_change_state_node(r.from);
      if (!read) co_return state::StateResult<void>{};
      last = *read;
    }
    state::NodeChange change;
    change.from = r.from;
    change.to = r.to;
    change.flags = static_cast<std::uint16_t>(state::change_flags_from_node_flags(first.flags) | r.extra_flags);
    change.action = r.action;
    if (auto sent = co_await state::send_state_diff_item(sender, std::move(change)); !sent) co_return sent;
  }
  if (last.is_file() || last.is_link()) co_return state::StateResult<void>{};
  // Kept or moved folders stop here; the diff compares their children itself.
  if (r.action != state::change_action::Add && r.action != state::change_action::Delete)
    co_return state::StateResult<void>{};
  auto expansion = state::init_subtree_expansion(std::move(r.from), std::move(r.to), r.action, sender, r.filter_mode,
                                                 r.filter_state, false);
  expansion.budget = r.budget ? r.budget : diff_task_budget();
  co_return co_await state::expand_subtree_changes(std::move(expansion));
}

}  // namespace vossel::diff
