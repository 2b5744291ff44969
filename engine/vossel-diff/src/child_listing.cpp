#include "vossel/diff/child_listing.hpp"

#include <algorithm>

#include "vossel/state/node_cursor.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::diff {

namespace {

using state::StateResult;

constexpr std::uint32_t kMarkedExtFlag = 0x2;

// The children in chain order, each once.
asio::awaitable<StateResult<std::vector<ListedChild>>> list_children(state::State& state,
                                                                     const state::StoreAccess& access,
                                                                     state::NodeId folder, bool leave_out_marked) {
  std::vector<ListedChild> out;
  if (folder == state::INVALID_NODE) co_return out;
  auto walk = co_await state::open_child_record_walk(state, access, folder);
  if (!walk) co_return std::unexpected(std::move(walk).error());
  for (;;) {
    auto next = co_await state::next_child_record(*walk);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) break;
    if (leave_out_marked && ((*next)->node.ext_flags & kMarkedExtFlag)) continue;
    out.push_back(ListedChild{(*next)->id, (*next)->node});
  }
  if (walk->cursor.disturbed) {
    // A restarted walk may have met a child twice: keep its last sighting.
    std::vector<std::pair<state::NodeId, std::size_t>> last;
    last.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) last.emplace_back(out[i].id, i);
    std::stable_sort(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> keep(out.size(), false);
    for (std::size_t i = 0; i < last.size(); ++i)
      if (i + 1 == last.size() || last[i + 1].first != last[i].first) keep[last[i].second] = true;
    std::vector<ListedChild> kept;
    kept.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      if (keep[i]) kept.push_back(out[i]);
    out = std::move(kept);
  }
  co_return out;
}

bool staged_delete(const state::Node& n) {
  return (n.flags & state::node_flags::StagedDelete) == state::node_flags::StagedDelete;
}

}  // namespace

asio::awaitable<StateResult<std::vector<ListedChild>>> list_children_sorted(state::State& state,
                                                                           const state::StoreAccess& access,
                                                                           state::NodeId folder,
                                                                           bool leave_out_marked) {
  auto listed = co_await list_children(state, access, folder, leave_out_marked);
  if (!listed) co_return listed;
  std::sort(listed->begin(), listed->end(),
            [](const ListedChild& a, const ListedChild& b) { return a.node.name_hash < b.node.name_hash; });
  co_return listed;
}

asio::awaitable<StateResult<std::vector<ListedChild>>> list_children_sorted_staged_last(
    state::State& state, const state::StoreAccess& access, state::NodeId folder) {
  auto listed = co_await list_children(state, access, folder, false);
  if (!listed) co_return listed;
  std::stable_sort(listed->begin(), listed->end(), [](const ListedChild& a, const ListedChild& b) {
    if (a.node.name_hash != b.node.name_hash) return a.node.name_hash < b.node.name_hash;
    return !staged_delete(a.node) && staged_delete(b.node);
  });
  co_return listed;
}

}  // namespace vossel::diff
