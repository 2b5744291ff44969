/*
 * Checks each incoming change against the local files and gives back the sorted list of those
 * still to be carried out. The checks run as a bounded group of tasks on copies of the changes,
 * and their decisions are stored by the change's index, so the order in which they finish does not
 * matter. Changes that need just a mode can be applied here by a second group of tasks, which
 * starts only after all checks have succeeded. The first failure recorded stops new checks, but
 * those already started are waited for.
 */
#include "vossel/realize/verify_changes.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::realize {
namespace verify_changes {
namespace {

using error_set::RealizeError;

// Tasks finish in any order, so the outcome carries the index of its change to find its slot in
// the results.
struct CheckedChange {
  std::size_t index = 0;
  LocalEditDecision decision = LocalEditDecision::LeaveLocal;
  std::uint16_t flags = 0;
};
using CheckOutcome = RealizeResult<CheckedChange>;
using Checks = state::TaskGroup<CheckOutcome>;

// Each task owns its copy of the change: the flags its check adds stay
// with the copy until the outcome is recorded.
asio::awaitable<CheckOutcome> check_change(std::shared_ptr<const LocalEditContext> context, std::size_t index,
                                           state::NodeChange change) {
  // The check may add flags to `change`, so they are read only after it has returned.
  auto decided = co_await realize_change_preserving_local_edits(change, *context);
  if (!decided) co_return std::unexpected(std::move(decided).error());
  co_return CheckedChange{index, *decided, change.flags};
}

// Keeps the first failure; later ones are dropped.
void record(std::vector<LocalEditResult>& results, std::optional<RealizeError>& first, Checks::Outcome outcome) {
  if (!outcome) {
    if (!first) first = error_set::realize_error_message(outcome.fault).context("Recursion task failed");
    return;
  }
  if (!*outcome) {
    if (!first) first = std::move(*outcome).error();
    return;
  }
  // Each index is spawned once, so no outcome overwrites another.
  results[(*outcome)->index] = LocalEditResult{(*outcome)->decision, (*outcome)->flags};
}

const state::PathValue& target_path(const state::NodeChange& change) { return change.content_side().mapping.path; }

asio::awaitable<RealizeResult<void>> set_modes(std::shared_ptr<const state::ChangeList> changes,
                                               std::shared_ptr<const std::vector<LocalEditResult>> results,
                                               std::shared_ptr<working_copy::FilesystemOperation> operation,
                                               std::size_t first, std::size_t stride) {
  // The workers share the list by stepping over it. With stride 2 and five results, worker 0 looks
  // at 0, 2 and 4 and worker 1 at 1 and 3, so no change is handled twice. The stride must not be
  // zero, or the loop would not advance.
  for (std::size_t i = first; i < results->size(); i += stride) {
    if ((*results)[i].decision != LocalEditDecision::ModeOnly) continue;
    const state::NodeChange& change = (*changes)[i];
    auto set = co_await realize_mode_change(operation, target_path(change), (change.to.mode & 1) != 0);
    if (!set) co_return set;
  }
  co_return RealizeResult<void>{};
}

}  // namespace
}  // namespace verify_changes

state::ChangeList keep_changes_to_realize(const state::ChangeList& changes, std::span<const LocalEditResult> results) {
  state::ChangeList out;
  for (std::size_t i = 0; i < changes.size() && i < results.size(); ++i) {
    if (results[i].decision != LocalEditDecision::Realize) continue;
    out.push_back(changes[i]);
    // The flags found by the check replace the original ones, so that the realization sees what
    // was learned about the local file.
    out.back().flags = results[i].flags;
  }
  return out;
}

asio::awaitable<RealizeResult<void>> apply_mode_only_changes(std::shared_ptr<const state::ChangeList> changes,
                                                             std::shared_ptr<const std::vector<LocalEditResult>> results,
                                                             std::shared_ptr<working_copy::FilesystemOperation> operation) {
  const auto wanted = static_cast<std::size_t>(std::count_if(
      results->begin(), results->end(), [](const LocalEditResult& r) { return r.decision == LocalEditDecision::ModeOnly; }));
  // No more workers than there are changes to apply. With none wanted, no task is spawned and the
  // result is success.
  const std::size_t workers = std::min(wanted, kMaxModeWorkers);
  state::TaskGroup<RealizeResult<void>> tasks(co_await asio::this_coro::executor);
  for (std::size_t w = 0; w < workers; ++w) tasks.spawn(verify_changes::set_modes(changes, results, operation, w, workers));
  RealizeResult<void> result;
  while (auto done = co_await tasks.next()) {
    // After a failure the remaining tasks are still drained, but their outcomes no longer matter.
    if (!result) continue;
    if (!*done) {
      result = std::unexpected(error_set::realize_error_message(done->fault).context("Recursion task failed"));
    } else if (!**done) {
      result = std::move(**done);
    }
  }
  co_return result;
}

asio::awaitable<RealizeResult<std::shared_ptr<const state::ChangeList>>> verify_changes_with_local_file_system(
    std::shared_ptr<const LocalVerificationContext> context) {
  using namespace verify_changes;
  const state::ChangeList& changes = *context->changes;
  if (changes.empty()) co_return std::make_shared<const state::ChangeList>();

  auto check = std::make_shared<LocalEditContext>();
  check->operation = context->operation;
  check->probe = context->probe;
  check->key_form = context->key_form;
  check->current = context->current;
  check->open_link = context->open_link;
  check->moves = std::make_shared<const state::IncomingMoveIndex>(context->changes);
  check->diff_mode = context->settings->diff_mode;
  check->keep_local_edits = context->settings->keep_local_edits;
  check->refuse_modified_move_sources = false;
  check->check_without_record_refresh = context->settings->check_without_record_refresh;
  std::shared_ptr<const LocalEditContext> shared_check = check;

  // Sized up front with one slot per change, in the same order, so outcomes can be stored by
  // index.
  auto results = std::make_shared<std::vector<LocalEditResult>>(changes.size());
  std::optional<RealizeError> first;
  Checks checks(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < changes.size() && !first; ++i) {
    while (auto done = checks.try_next()) record(*results, first, std::move(*done));
    // Waits before spawning, so the new task brings the number of pending checks to the limit at
    // most.
    while (checks.outstanding() >= kMaxPendingChecks) {
      auto done = co_await checks.next();
      if (done) record(*results, first, std::move(*done));
    }
    // The waiting above may have recorded a failure after the loop condition was tested; without
    // this one more check would start.
    if (first) break;
    checks.spawn(check_change(shared_check, i, changes[i]));
  }
  while (auto done = co_await checks.next()) record(*results, first, std::move(*done));
  if (first) co_return std::unexpected(std::move(*first));

  const bool any_mode_only = std::any_of(results->begin(), results->end(), [](const LocalEditResult& r) {
    return r.decision == LocalEditDecision::ModeOnly;
  });
  if (context->apply_mode_only_changes && any_mode_only) {
    // All checks are finished by now, so the results no longer change and can be shared read-only
    // with the mode workers.
    std::shared_ptr<const std::vector<LocalEditResult>> decided = results;
    auto applied = co_await apply_mode_only_changes(context->changes, std::move(decided), context->operation);
    if (!applied) co_return std::unexpected(std::move(applied).error());
  }

  // Filtering comes before sorting because it pairs changes and results by index; sorting first
  // would break that pairing.
  auto kept = std::make_shared<state::ChangeList>(keep_changes_to_realize(changes, *results));
  state::sort_change_records(*kept);
  co_return std::shared_ptr<const state::ChangeList>(std::move(kept));
}

}  // namespace vossel::realize
