// The producer of a revision diff: one state diff per requested path, all
// sending into the one channel the operation reads.

#include <asio/this_coro.hpp>
#include <vector>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/change/revision_diff.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::change {

asio::awaitable<state::StateResult<void>> diff_path_task(state::SharedChangeRepository repository,
                                                         state::SharedState from, state::SharedState to,
                                                         std::string path, state::DiffSender sender) {
  diff::StateDiffRequest request;
  request.from = {repository->access, std::move(from)};
  request.to = {repository->access, std::move(to)};
  if (!path.empty()) request.below = state::PathValue::from_display(path);
  request.filter = repository->filter;
  // Changed pins are reported from the link registries, not entered.
  request.options = diff::diff_option::PinsToLinkRegistry;
  auto diffed = co_await diff::diff_states_below_path(std::move(request), std::move(sender));
  if (!diffed) co_return std::unexpected(std::move(diffed.error()));
  co_return state::StateResult<void>{};
}

asio::awaitable<state::StateResult<void>> produce_revision_diff(state::SharedChangeRepository repository,
                                                                state::SharedState from, state::SharedState to,
                                                                RevisionDiffPaths paths, state::DiffSender sender) {
  const std::vector<std::string> work = paths ? std::move(*paths) : std::vector<std::string>{std::string()};

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (auto context = storage::try_current_execution_context())
    executor = storage::ExecutionContextExecutor(executor, std::move(context));

  std::vector<state::DiffTask> tasks;
  tasks.reserve(work.size());
  for (const auto& path : work)
    tasks.push_back(state::DiffTask::spawn(executor, diff_path_task(repository, from, to, path, sender)));
  // The tasks hold their own senders; the stream ends when the last of them
  // ends, whatever this task does next.
  sender.reset();

  std::optional<state::StateResult<void>> outcome;
  for (auto& task : tasks) {
    auto ended = co_await task.wait();
    if (outcome && !*outcome) continue;  // keep the first failure, still await the rest
    if (!ended.result) {
      outcome = std::unexpected(state::internal_error("revision diff task failed"));
    } else if (!*ended.result) {
      outcome = std::move(*ended.result);
    }
  }
  if (outcome) co_return std::move(*outcome);
  co_return state::StateResult<void>{};
}

}  // namespace vossel::change
