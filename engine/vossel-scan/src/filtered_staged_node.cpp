/*
 * Tells whether a node's subtree is free of staged children: true when none is found, false at the
 * first one met. A file or link has nothing below it and gives true at once. The starting node's
 * own Staged flag is not consulted.
 */
#include "vossel/scan/filtered_staged_node.hpp"

#include <vector>

#include "vossel/state/child_collections.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {

asio::awaitable<state::StateResult<bool>> check_filtered_staged_node(state::State& state,
                                                                     const state::StoreAccess& access,
                                                                     state::NodeId node) {
  namespace nf = state::node_flags;
  auto record = co_await state::read_state_node(state, access, node);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_file() || record->is_link()) co_return true;
  // An explicit stack: an added tree may be deeper than a coroutine chain.
  std::vector<state::NodeId> folders{node};
  while (!folders.empty()) {
    const state::NodeId folder = folders.back();
    folders.pop_back();
    auto listed = co_await state::collect_child_entries(state, access, folder, true, false, {});
    if (!listed) {
      auto error = std::move(listed).error().context("Failed to list the staged directory");
      // An error below the starting folder gets a second context, which tells it apart from a
      // failure to list the start itself.
      if (folder != node) error = std::move(error).context("Failed to resolve an added directory");
      co_return std::unexpected(std::move(error));
    }
    for (const auto& child : listed->entries) {
      const std::uint16_t flags = child.flags();
      if (flags & nf::Staged) co_return false;
      // Neither File nor Link means a folder, so its children are still to be looked at.
      if ((flags & (nf::File | nf::Link)) == 0) folders.push_back(child.node);
    }
  }
  co_return true;
}

}  // namespace vossel::scan
