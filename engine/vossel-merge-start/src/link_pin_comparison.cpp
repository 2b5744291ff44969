/*
 * Compares the links of a merged state, minus the excluded nodes, with the other side and the base
 * of the merge, and returns one record per link in the order of the link list. A limited number of
 * comparisons run at once as tasks that share one comparison description and one link opener.
 * Their results are collected by index and turned into records only after the last task has
 * reported. A failed listing, a faulted task or a failed comparison ends the call with an error,
 * so a caller gets no partial list.
 */
#include "vossel/merge_start/link_pin_comparison.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <map>

#include "vossel/link/link_records.hpp"
#include "vossel/state/task_group.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_start {

namespace {

using ComparisonResult = state::StateResult<std::optional<link::LinkPinOutcome>>;

// The parameters are taken by value so that the coroutine frame owns them while it is suspended;
// the shared pointer keeps the comparison alive for as long as a task reads it.
asio::awaitable<ComparisonResult> compare_one_link_pin(state::LinkOpener open_link,
                                                       std::shared_ptr<const link::LinkPinComparison> comparison,
                                                       link::LinkListEntry entry) {
  co_return co_await link::reconcile_link_with_merged_branch(open_link, *comparison, entry);
}

}  // namespace

asio::awaitable<std::expected<std::vector<LinkPinComparisonRecord>, error_set::MergeError>> compare_link_pins(
    const LinkPinEndpoints& endpoints) {
  using Records = std::vector<LinkPinComparisonRecord>;
  auto listed = co_await link::list_links(*endpoints.merged, *endpoints.access);
  // `list_links` names the failure already.
  if (!listed) co_return std::unexpected(error_set::MergeError(std::move(listed).error()));
  std::vector<link::LinkListEntry> entries;
  for (const auto& entry : *listed)
    if (std::find(endpoints.excluded.begin(), endpoints.excluded.end(), entry.local_node) == endpoints.excluded.end())
      entries.push_back(entry);
  if (entries.empty()) co_return Records{};

  auto comparison = std::make_shared<link::LinkPinComparison>();
  // The names shift here: `merged` of the endpoints is `ours` in the comparison, and `source` of
  // the endpoints is its `merged`.
  comparison->ours = endpoints.merged;
  comparison->access = endpoints.access;
  comparison->merged = endpoints.source;
  comparison->base = endpoints.base;
  comparison->excluded_nodes = endpoints.excluded;
  state::LinkOpener open_link = endpoints.open_link;
  // A caller that sets no opener gets links resolved from the local store.
  if (!open_link) open_link = state::local_store_link_opener(endpoints.access->store);

  // Tasks report out of order; each carries its index so the records and
  // the first failure follow the link list.
  struct Indexed {
    std::size_t index = 0;
    ComparisonResult result;
  };
  auto indexed = [](std::size_t index, asio::awaitable<ComparisonResult> task) -> asio::awaitable<Indexed> {
    ComparisonResult result = co_await std::move(task);
    co_return Indexed{index, std::move(result)};
  };
  state::TaskGroup<Indexed> tasks(co_await asio::this_coro::executor);
  std::map<std::size_t, ComparisonResult> done;
  std::optional<std::string> fault;
  auto take = [&](std::optional<state::TaskGroup<Indexed>::Outcome> outcome) {
    if (!outcome) return;
    if (!outcome->has_value()) {
      // The first fault to arrive is kept, and it is reported ahead of any comparison error. A
      // faulted task leaves no entry in `done`, so the fault check must come before the lookups by
      // index.
      if (!fault) fault = outcome->fault;
      return;
    }
    done.emplace((*outcome)->index, std::move((*outcome)->result));
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    while (tasks.outstanding() >= kLinkPinComparisonsAtOnce) take(co_await tasks.next());
    tasks.spawn(indexed(i, compare_one_link_pin(open_link, comparison, entries[i])));
  }
  while (tasks.outstanding() > 0) take(co_await tasks.next());
  if (fault) co_return std::unexpected(error_set::MergeError::internal(*fault));

  Records records;
  records.reserve(entries.size());
  // With links 1 and 3 failing, the error of link 1 is returned even if link 3 finished first.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ComparisonResult& result = done.at(i);
    if (!result) co_return std::unexpected(error_set::MergeError(std::move(result).error()));
    records.push_back(LinkPinComparisonRecord{entries[i], std::move(*result)});
  }
  co_return records;
}

}  // namespace vossel::merge_start
