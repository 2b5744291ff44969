/*
 * Carries out a change list on disk in a fixed order: content check, deletions, staging of parent
 * folders, additions, then a second try at the deletions that were kept back. An error from any
 * step but the last ends the run and is returned to the caller. The additions run as two tasks
 * joined by a bounded channel, so a slow writer holds the reader of nodes back. A reporter on
 * `run.progress` spans the whole sequence.
 */
#include "vossel/realize/realize_changes.hpp"

#include <asio/this_coro.hpp>
#include <string>

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::realize {
namespace detail {

std::string_view from_path_text(const state::NodeChange& change) {
  return path::path_ref_as_str(change.from.mapping.path);
}

std::uint16_t staging_flags(const ChangesRealization& run) {
  return run.stage_as_merge ? state::node_flags::StagedMerge : state::node_flags::NoFlags;
}

}  // namespace detail

namespace {

using error_set::RealizeError;
using Phase = state::TaskGroup<RealizeResult<void>>;

// Runs after both addition tasks have ended, so the count is final and a relaxed load is enough.
// Three refusals give one line saying "3 moves" that names just the first.
void log_refused_renames(const state::RealizeProgress& progress) {
  auto first = progress.first_refused_rename();
  if (!first) return;
  const std::uint64_t count = progress.refused_renames.load(std::memory_order_relaxed);
  base::emit_vossel_log_message(
      detail::kRealizeErrorLevel, detail::kRealizeLogTarget,
      "The file system refused the rename of " + std::to_string(count) + (count == 1 ? " move" : " moves") +
          ", which leaves the source in place; the first is " + first->source + " to " + first->destination + ": " +
          first->error);
}

// The producer and the subtree realizer, side by side. The receiving end
// lives in the realizer's frame only: when the realizer ends, even
// abnormally, the producer's next send fails instead of waiting forever.
asio::awaitable<RealizeResult<void>> realize_additions(const ChangesRealization& run,
                                                       std::shared_ptr<const state::ChangeList> changes) {
  auto [sender, receiver] = storage::make_bounded_channel<state::RealizeItem>(kRealizeChannelCapacity);
  auto items = std::make_shared<storage::ChannelReceiver<state::RealizeItem>>(std::move(receiver));
  RealizeItemSource next = [items]() -> asio::awaitable<std::optional<state::RealizeItem>> {
    co_return co_await items->receive();
  };
  // Drops this frame's hold on the receiver, leaving the lambda's as the last. Kept here, it would
  // hold the channel open during the waits below, and the producer could block on a full channel
  // after the realizer had ended.
  items.reset();
  const SubtreeRealization subtree = run;

  const auto executor = co_await asio::this_coro::executor;
  Phase producer(executor);
  Phase realizer(executor);
  producer.spawn(detail::produce_realize_items(std::move(changes), run.progress, std::move(sender)));
  realizer.spawn(realize_subtree(subtree, std::move(next)));
  // Each group holds one task, so each gives exactly one outcome.
  Phase::Outcome realized = *co_await realizer.next();
  // Awaited even when the realizer failed, so neither task is still running when this frame ends.
  Phase::Outcome produced = *co_await producer.next();

  VOSSEL_LOG(base::kLogInfo, detail::kRealizeLogTarget, "Modified/added paths realized");
  log_refused_renames(*run.progress);
  state::send_realize_progress(*run.progress);

  // The task's own fault says why it ended; the context says where.
  if (!realized) co_return std::unexpected(error_set::realize_error_message(realized.fault).context("Recursion task failed"));
  if (!produced) co_return std::unexpected(error_set::realize_error_message(produced.fault).context("Recursion task failed"));
  // The realizer's error goes first: when it stops early, the producer's send fails too, with a
  // message that hides the cause. A node the producer could not read surfaces through the return
  // below.
  if (!*realized) co_return std::move(*realized);
  co_return std::move(*produced);
}

asio::awaitable<RealizeResult<void>> realize_all(const ChangesRealization& run,
                                                 std::shared_ptr<const state::ChangeList> changes) {
  VOSSEL_LOG(base::kLogInfo, detail::kRealizeLogTarget, "Realize " + std::to_string(changes->size()) + " changes");
  std::uint64_t deletions = 0;
  for (const state::NodeChange& change : *changes)
    if (change.action == state::change_action::Delete) ++deletions;
  run.progress->deletions_total.store(deletions, std::memory_order_relaxed);

  auto checked = co_await detail::check_contents_before_realize(run, *changes);
  if (!checked) co_return checked;

  // With a Delete of `a` and a move of `a/x` to `b/x`, folder `a` still holds `x` here. It comes
  // back in `kept` and is removed once the additions have moved `x` out.
  auto kept = co_await detail::realize_deletions(run, *changes);
  if (!kept) co_return std::unexpected(std::move(kept).error());
  VOSSEL_LOG(base::kLogInfo, detail::kRealizeLogTarget, "Deleted paths realized");

  if (run.stage_target != nullptr) {
    auto staged = co_await detail::stage_parent_directories(run, *changes);
    if (!staged) co_return staged;
  }

  // Passes a copy of the pointer because the list is read again below.
  auto added = co_await realize_additions(run, changes);
  if (!added) co_return added;
  co_await detail::remove_kept_deletions(run, *changes, *kept);
  co_return RealizeResult<void>{};
}

}  // namespace

asio::awaitable<RealizeResult<void>> realize_changes_to_disk(const ChangesRealization& run,
                                                             std::shared_ptr<const state::ChangeList> changes) {
  auto reporter = co_await state::report_realize_progress(run.progress);
  // Failures arrive as a value, so the reporter is stopped after a failed run too.
  auto result = co_await realize_all(run, std::move(changes));
  co_await reporter.stop();
  co_return result;
}

}  // namespace vossel::realize
