#pragma once
// One sorted list of the differences between two states, with an add and a
// delete of the same file identity folded into one move: what restoring one
// state over another (discarding a merge in progress) walks.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "vossel/state/node_change.hpp"

namespace vossel::file_ops {

// The diff from `from` to `to` (under the repository's filter; below
// `below` when given, else the whole states) with the diff_option bits
// `options` (diff/state_diff.hpp), collected whole
// (state/diff_stream.hpp: collect_state_diff_stream), paired by content and
// sorted by path (state/node_change.hpp). The producer's error, or "Diff
// task failed" for a producer that faulted; no records then.
asio::awaitable<state::StateResult<state::ChangeList>> collect_state_diff_changes(
    state::SharedChangeRepository repository, state::SharedState from, state::SharedState to,
    std::optional<state::PathValue> below = std::nullopt, std::uint16_t options = 0);

}  // namespace vossel::file_ops
