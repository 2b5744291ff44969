/*
 * Loads the node blocks of a state tree ahead of use, at most a given number at once, and returns
 * how many came back. The header is read first, then block 0, and only then does a task group run
 * one load per block. Failures are not reported: they lower the count, or give 0 when the header
 * or block 0 cannot be had.
 */
#include "vossel/state/block_prefetch.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// The shared pointers are taken by value, so the task's own frame keeps state and store access
// alive.
asio::awaitable<bool> load_one(SharedState state, std::shared_ptr<const StoreAccess> access, std::uint32_t index) {
  auto block = co_await get_state_node_block_with_names(*state, *access, index);
  co_return block.has_value();
}

}  // namespace

asio::awaitable<std::size_t> prefetch_node_blocks(SharedState state, std::shared_ptr<const StoreAccess> access,
                                                  std::size_t width) {
  auto tree = co_await load_state_tree_header(*state, *access);
  if (!tree || tree->block_count > state->recent_capacity()) co_return 0;
  // The list of block addresses first: every load below needs it.
  if (auto first = co_await get_state_node_block(*state, *access, 0); !first) co_return 0;
  TaskGroup<bool> loads(co_await asio::this_coro::executor);
  std::size_t loaded = 0;
  // With a width of 0 the wait loop below would never end, as an unsigned count is always at least
  // 0.
  const std::size_t most = std::max<std::size_t>(width, 1);
  for (std::uint32_t index = 0; index < tree->block_count; ++index) {
    while (loads.outstanding() >= most) {
      auto done = co_await loads.next();
      if (done && *done && **done) ++loaded;
    }
    loads.spawn(load_one(state, access, index));
  }
  while (auto done = co_await loads.next())
    if (*done && **done) ++loaded;
  co_return loaded;
}

}  // namespace vossel::state
