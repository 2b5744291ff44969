#include "vossel/diff/child_listing.hpp"

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::diff {

namespace {

using state::StateResult;

asio::awaitable<StateResult<std::vector<ChildEntry>>> list_sorted(state::State& state,
                                                                 const state::StoreAccess& access,
                                                                 state::NodeId folder) {
  if (folder == state::INVALID_NODE) co_return std::vector<ChildEntry>{};
  auto listed = co_await state::collect_child_entries(state, access, folder, true, false, {});
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<ChildEntry> entries = std::move(listed->entries);
  std::sort(entries.begin(), entries.end(),
            [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; });
  co_return entries;
}

bool staged_delete(std::uint16_t flags) {
  return (flags & state::node_flags::StagedDelete) == state::node_flags::StagedDelete;
}

}  // namespace

asio::awaitable<StateResult<std::vector<ChildEntry>>> list_children_sorted(state::State& state,
                                                                          const state::StoreAccess& access,
                                                                          state::NodeId folder) {
  co_return co_await list_sorted(state, access, folder);
}

asio::awaitable<StateResult<std::vector<ChildEntry>>> list_children_sorted_staged_last(
    state::State& state, const state::StoreAccess& access, state::NodeId folder) {
  auto sorted = co_await list_sorted(state, access, folder);
  if (!sorted) co_return sorted;
  std::vector<ChildEntry>& entries = *sorted;
  for (std::size_t start = 0; start < entries.size();) {
    std::size_t end = start + 1;
    while (end < entries.size() && entries[end].name_hash == entries[start].name_hash) ++end;
    if (end - start > 1) {
      // The entry's packed flags keep only 0x1b; the delete bit needs the record.
      std::vector<std::pair<bool, ChildEntry>> run;
      run.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) {
        auto node = co_await state::read_state_node(state, access, entries[i].node);
        if (!node) co_return std::unexpected(std::move(node).error());
        run.emplace_back(staged_delete(node->flags), entries[i]);
      }
      std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = start; i < end; ++i) entries[i] = run[i - start].second;
    }
    start = end;
  }
  co_return sorted;
}

}  // namespace vossel::diff
