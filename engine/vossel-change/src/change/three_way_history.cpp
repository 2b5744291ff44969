// Conflicts already settled by merges: one history-walk task per conflict
// pair, at most `limit` running at once. The owner spawns the next walk only
// when fewer than `limit` are outstanding, taking finished ones first, so the
// limit holds without a semaphore the walks would have to carry.

#include <algorithm>
#include <asio/this_coro.hpp>
#include <string>

#include "three_way_run.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
// Last: it silences a false report about asio coroutine frames.
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::change::three_way {
namespace {

using state::StateResult;
using Walks = state::TaskGroup<StateResult<ConflictMergeAnswers>>;

struct Collected {
  std::vector<ConflictMergeAnswers> answers;
  std::optional<state::StateErrorSet> first_error;
  std::optional<std::string> abnormal;  // how a walk ended by an uncaught fault
};

void take(Collected& collected, Walks::Outcome outcome) {
  if (!outcome) {
    if (!collected.abnormal) collected.abnormal = outcome.fault;
  } else if (!*outcome) {
    if (!collected.first_error) collected.first_error = std::move(outcome->error());
  } else {
    collected.answers.push_back(**outcome);
  }
}

std::string pair_text(const ConflictPair& pair) { return state::change_pair_debug(pair.source, pair.target); }

}  // namespace

asio::awaitable<StateResult<void>> settle_conflicts_through_history(Run& run, std::size_t limit) {
  VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Identify resolved conflicts through merges");
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (auto context = storage::try_current_execution_context())
    executor = storage::ExecutionContextExecutor(executor, std::move(context));

  Walks walks(executor);
  Collected collected;
  for (std::size_t i = 0; i < run.conflicts.size(); ++i) {
    while (auto done = walks.try_next()) take(collected, std::move(*done));
    while (walks.outstanding() >= limit) {
      auto done = co_await walks.next();
      take(collected, std::move(*done));
    }
    if (collected.abnormal || collected.first_error) break;
    const ConflictPair& pair = run.conflicts[i];
    walks.spawn(
        check_conflict_merged_both_ways(run.target_branch, run.source_branch, run.base, i, pair.target, pair.source));
  }
  // The walks borrow nothing from here, but they are all taken before the
  // answers are read; after a failure they are asked to stop early.
  if (collected.abnormal || collected.first_error) walks.stop();
  while (auto done = co_await walks.next()) take(collected, std::move(*done));
  if (collected.abnormal)
    co_return std::unexpected(state::internal_error(*collected.abnormal).context("history-walk task failed"));
  if (collected.first_error) co_return std::unexpected(std::move(*collected.first_error));

  std::sort(collected.answers.begin(), collected.answers.end(),
            [](const ConflictMergeAnswers& a, const ConflictMergeAnswers& b) { return a.position < b.position; });
  for (const auto& answer : collected.answers) {
    ConflictPair& pair = run.conflicts[answer.position];
    if (answer.second_merged) {
      VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Conflict resolved, source change merged: " + pair_text(pair));
    } else if (answer.first_merged) {
      VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Conflict resolved: " + pair_text(pair));
      NodeChange change = pair.source;
      change.from = pair.target.to;
      if (pair.source.action == state::change_action::Add && pair.target.action != state::change_action::Delete)
        change.action = state::change_action::Keep;
      run.changes.push_back(std::move(change));
    } else {
      VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Conflict remains: " + pair_text(pair));
      run.remaining_conflicts.push_back(pair);
    }
  }
  co_return StateResult<void>{};
}

}  // namespace vossel::change::three_way
