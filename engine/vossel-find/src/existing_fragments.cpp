#include "vossel/find/existing_fragments.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <string>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/fragment_upload.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::find {

namespace {

constexpr const char* kPushLogTarget = "vossel_revision::branch::push";

void sort_unique(std::vector<FragmentAddress>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The batch's query slot is held until its answer is in. The answer is
// bytewise aligned with the sorted, duplicate-free list the query sends,
// which is what the outcome carries.
asio::awaitable<FragmentQueryOutcome> ask_about_batch(std::shared_ptr<service_client::FragmentQueryClient> client,
                                                      std::shared_ptr<PushSlots> slots,
                                                      session::CountingPermits::Permit permit,
                                                      std::vector<FragmentAddress> batch) {
  (void)slots;  // keeps the semaphore alive while the permit is held
  sort_unique(batch);
  auto status = co_await branch::query_existing_fragments_on_remote(std::move(client), batch);
  { auto released = std::move(permit); }
  if (!status) co_return FragmentQueryRefused{std::move(batch), std::move(status).error()};
  co_return FragmentQueryAnswered{std::move(batch), std::move(*status)};
}

std::string fragment_hex(const FragmentAddress& address) {
  return error_set::to_lower_hex(address.hash.data(), address.hash.size()) + "-" +
         error_set::to_lower_hex(address.tail.data(), address.tail.size());
}

// One round's bookkeeping: the first error and what was put back.
struct Round {
  std::optional<BranchError> error;
  FragmentQuerySettlement put_back;

  // A task that ended abnormally carries the runtime's account of how
  // (a throw or a cancellation); that account is the error's source.
  void settle(state::TaskGroup<FragmentQueryOutcome>::Outcome outcome, FragmentLists& lists) {
    if (error) return;  // the first error wins; later answers are not kept
    FragmentQueryOutcome value = outcome ? std::move(*outcome)
                                         : FragmentQueryOutcome{FragmentQueryJoinFailure{
                                               outcome.fault.empty() ? "task panicked" : std::move(outcome.fault)}};
    auto settled = apply_fragment_query_outcome(std::move(value), lists);
    if (!settled) {
      error = std::move(settled).error();
      return;
    }
    put_back.without_status += settled->without_status;
    put_back.slowed_down += settled->slowed_down;
  }
};

}  // namespace

asio::awaitable<BranchResult<FragmentLists>> query_existing_fragments(
    std::shared_ptr<service_client::FragmentQueryClient> client, std::vector<FragmentAddress> fragments,
    FragmentQueryOptions options) {
  const std::size_t batch_size =
      options.batch_size && *options.batch_size > 0 ? *options.batch_size : kDefaultFragmentQueryBatch;
  const std::size_t total = fragments.size();
  FragmentLists lists;
  lists.pending = std::move(fragments);
  base::RetryState retry = options.retry;
  const auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<PushSlots> slots = options.slots ? options.slots : push_slots_of_current_context();

  for (;;) {
    // Put-backs of this round wait for the next one, after the back-off.
    std::vector<FragmentAddress> work = std::exchange(lists.pending, {});
    state::TaskGroup<FragmentQueryOutcome> tasks(executor);
    Round round;
    while (!work.empty() && !round.error) {
      auto permit = co_await slots->query.acquire();
      if (!permit.held()) {
        round.error = BranchError::internal("query slots closed");
        break;
      }
      const std::size_t take = std::min(batch_size, work.size());
      std::vector<FragmentAddress> batch(work.end() - static_cast<std::ptrdiff_t>(take), work.end());
      work.resize(work.size() - take);
      tasks.spawn(ask_about_batch(client, slots, std::move(permit), std::move(batch)));
      while (auto finished = tasks.try_next()) round.settle(std::move(*finished), lists);
    }
    // Every batch is awaited, also after an error: the tasks must not
    // outlive this call.
    while (auto finished = co_await tasks.next()) round.settle(std::move(*finished), lists);
    if (round.error) co_return std::unexpected(std::move(*round.error));
    if (lists.pending.empty()) break;

    bool go_on = false;  // not `?:` around `co_await`: g++ 12 mis-destroys its temporaries
    if (options.wait) {
      go_on = co_await options.wait(retry);
    } else {
      go_on = co_await base::wait_retry_backoff(retry);
    }
    // A cancelled wait reads as a finished one; the caller that cancelled it
    // must not get another round, nor a throw from the next co_await.
    if (go_on && vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(BranchError::internal("the caller stopped waiting for the operation")
                                    .context("Failed to query server for existing fragments"));
    if (!go_on) {
      if (round.put_back.slowed_down > 0)
        co_return std::unexpected(
            BranchError::make(error_set::SlowDown{}).context("Failed to query server for existing fragments"));
      co_return std::unexpected(
          BranchError::internal("the server answered no status for " + std::to_string(lists.pending.size()) +
                                " fragments, first " + fragment_hex(lists.pending.front()))
              .context("Failed to query server for existing fragments"));
    }
  }

  sort_unique(lists.to_upload);
  sort_unique(lists.duplicable);
  sort_unique(lists.held);
  VOSSEL_LOG(base::kLogInfo, kPushLogTarget,
             "Queried " + std::to_string(total) + " fragments, " + std::to_string(lists.to_upload.size()) +
                 " to upload, " + std::to_string(lists.duplicable.size()) +
                 " the peer can duplicate an association for, " + std::to_string(lists.held.size()) +
                 " the peer already holds");
  co_return lists;
}

}  // namespace vossel::find
