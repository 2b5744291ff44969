// Reading a three-way diff while it is computed, as the merge does: the diff
// is a streaming producer on the caller's executor, this task collects it.

#include <asio/this_coro.hpp>

#include "vossel/change/three_way_diff.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/util/collect_stream.hpp"
// Last: it silences a false report about asio coroutine frames.
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::change {

asio::awaitable<state::StateResult<std::vector<ThreeWayItem>>> collect_branch_three_way_diff(
    ThreeWayDiffRequest request) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The diff's events and settings are the calling operation's.
  if (auto context = storage::try_current_execution_context())
    executor = storage::ExecutionContextExecutor(executor, std::move(context));
  util::ProducerBody<ThreeWayItem, state::StateErrorSet> body =
      [request = std::move(request)](ThreeWayStreamSender sender) mutable {
        return compute_branch_three_way_diff(std::move(request), std::move(sender));
      };
  auto collecting = util::collect_stream<ThreeWayItem, state::StateErrorSet>(std::move(body), std::move(executor));
  co_return co_await std::move(collecting);
}

}  // namespace vossel::change
