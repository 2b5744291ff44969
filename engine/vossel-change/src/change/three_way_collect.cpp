// Reading a three-way diff while it is computed, as the merge-base search
// does: the diff runs as its own task, this task drains the channel.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "vossel/change/three_way_diff.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
// Last: it silences a false report about asio coroutine frames.
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::change {

asio::awaitable<state::StateResult<std::vector<ThreeWayItem>>> collect_branch_three_way_diff(
    ThreeWayDiffRequest request) {
  auto [sender, receiver] = storage::make_bounded_channel<ThreeWayItem>(kThreeWayChannelCapacity);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (auto context = storage::try_current_execution_context())
    executor = storage::ExecutionContextExecutor(executor, std::move(context));
  auto body = [](ThreeWayDiffRequest r, ThreeWaySender s) -> asio::awaitable<state::StateResult<void>> {
    co_return co_await compute_branch_three_way_diff(std::move(r), std::move(s));
  };
  state::DiffTask task = state::DiffTask::spawn(executor, body(std::move(request), std::move(sender)));

  std::vector<ThreeWayItem> items;
  while (auto item = co_await receiver.receive()) items.push_back(std::move(*item));
  auto outcome = co_await task.wait();
  if (!outcome.result) co_return std::unexpected(state::internal_error("3-way diff task failed: " + outcome.fault));
  if (!*outcome.result) co_return std::unexpected(std::move(outcome.result->error()));
  co_return items;
}

}  // namespace vossel::change
