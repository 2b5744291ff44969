/*
 * Tells whether a link was merged from the very revision that is the linked state's second parent.
 * It needs the merge mark in the header and a merge entry for the same link node whose first
 * decoded signature equals that parent.
 */
#include "vossel/commit/link_self_parent.hpp"

#include <algorithm>
#include <utility>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

asio::awaitable<CommitResult<std::vector<merge::LinkMergeStateEntry>>> read_link_merge_state(
    const state::StoreAccess& access, state::State& linked) {
  // The merge's reader adds "Failed to read link merge state" itself.
  auto entries = co_await merge::read_link_merge_state(linked, access);
  if (!entries) co_return std::unexpected(error_set::CommitError(std::move(entries).error()));
  co_return std::move(*entries);
}

asio::awaitable<CommitResult<bool>> is_self_parent_link(const state::StoreAccess& access, state::State& linked,
                                                        const state::StateLink& link) {
  const state::StateHeader header = linked.header();
  // Without the merge mark the answer is false and the merge entries are not read.
  if (!(header.flags & merge::kMergeMark)) co_return false;
  auto merges = co_await read_link_merge_state(access, linked);
  if (!merges) co_return std::unexpected(std::move(merges).error().context("Failed reading link merge state"));
  co_return std::any_of(merges->begin(), merges->end(), [&](const merge::LinkMergeStateEntry& m) {
    if (m.link_node != link.local_node) return false;
    const auto recorded = state::decode_link_list(m.link_entry);
    // The emptiness test must come first, as front() on an empty list is undefined.
    return !recorded.empty() && recorded.front().signature == header.second_state;
  });
}

}  // namespace vossel::commit
