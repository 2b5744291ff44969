#pragma once
// Sending the change of one node pair into a diff stream, and for an added or
// deleted folder the changes of everything below it (one record per node,
// with the same action, through the subtree expansion of the state tree).
//
// The record's flags are the change flags of the node read first (the `to`
// node when it has one, else the `from` node) ORed with the extra flags. A
// pair whose node cannot be read sends nothing and succeeds. The pair of
// roots sends no record of its own.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/state/diff_stream.hpp"
#include "vossel/state/subtree_expansion.hpp"

namespace vossel::diff {

struct NodePairChange {
  state::NodeChangeState from;
  state::NodeChangeState to;
  std::uint16_t action = state::change_action::Keep;
  std::uint16_t extra_flags = 0;
  // Passed on to the walk below an added or deleted folder.
  std::uint16_t filter_mode = 0;
  state::FilterState filter_state;  // the folder's own position
  std::shared_ptr<state::SubtreeTaskBudget> budget;  // none: the diff budget
};

// "Diff receiver dropped" when the consumer is gone; errors of the walk below
// a folder pass unchanged.
asio::awaitable<state::StateResult<void>> send_node_pair_change(NodePairChange request,
                                                                const state::DiffSender& sender);

}  // namespace vossel::diff
