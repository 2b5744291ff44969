/*
 * Gathers the whole diff stream between two states into one list, then pairs and sorts that list
 * in place before handing it over.
 */
#include "vossel/file_ops/state_changes.hpp"

#include <utility>

#include "vossel/diff/state_diff.hpp"
#include "vossel/state/diff_stream.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

asio::awaitable<state::StateResult<state::ChangeList>> collect_state_diff_changes(
    state::SharedChangeRepository repository, state::SharedState from, state::SharedState to,
    std::optional<state::PathValue> below, std::uint16_t options) {
  diff::StateDiffRequest request;
  request.from = {repository->access, std::move(from)};
  request.to = {repository->access, std::move(to)};
  request.below = std::move(below);
  request.filter = repository->filter;
  request.options = static_cast<std::uint8_t>(options);
  auto opening = diff::start_state_diff(std::move(request));
  state::StateDiffStream stream = co_await std::move(opening);
  auto collecting = state::collect_state_diff_stream(stream);
  auto collected = co_await std::move(collecting);
  // A failed collection ends here, so the steps below only see a complete list and the caller
  // never gets a partial one.
  if (!collected) co_return std::unexpected(std::move(collected).error());
  // Pairing comes before sorting, so the sort orders the final records, moves included, and not
  // the adds and deletes they replace.
  state::pair_changes_by_content(*collected);
  state::sort_change_records(*collected);
  co_return std::move(*collected);
}

}  // namespace vossel::file_ops
