/*
 * Takes file entries from a queue, writes each one in its own task and gathers the modified times
 * and the failure to report. A semaphore in the shared progress object bounds the writes in
 * flight; its permits grow with the backlog and reach the full limit once the tree walk has ended.
 * The end of the walk sets the done flag, which both the write loop and the progress events read.
 * When the queue ends, the remaining tasks are awaited before the times are stored and the result
 * is returned.
 */
#include "vossel/clone/clone_materialize.hpp"

#include "clone_failure_log.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "vossel/base/log_sink.hpp"
#include "vossel/read/reads_in_flight.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/engine_events.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

namespace {

using FileOutcome = CloneResult<std::optional<std::uint64_t>>;
// Each outcome carries the place of its file in the queue: with several
// writes in flight their outcomes arrive in any order, and the failure
// returned must not depend on which thread reported first.
struct QueuedOutcome {
  std::size_t place = 0;
  FileOutcome outcome;
};
using FileTasks = state::TaskGroup<QueuedOutcome>;

struct FirstFailure {
  std::size_t place = 0;
  std::optional<CloneError> error;
  // The lowest place wins whatever the order of arrival: with place 7 held, an offer at 3 replaces
  // it, while one at 9 is dropped.
  void offer(std::size_t at, CloneError e) {
    if (error && place <= at) return;
    place = at;
    error.emplace(std::move(e));
  }
};

// Gives the write's permit back however the task ends.
struct FilePermit {
  std::shared_ptr<PermitSemaphore> semaphore;
  ~FilePermit() {
    if (semaphore) semaphore->release();
  }
};

asio::awaitable<QueuedOutcome> write_one_cloned_file(std::size_t place, CloneFileTask task,
                                                     std::shared_ptr<PermitSemaphore> permit) {
  // The permit was acquired by materialize_cloned_content before the spawn. From here this object
  // owes its release, which comes after the outcome has been built.
  const FilePermit held{std::move(permit)};
  FileOutcome out = co_await check_clone_target_files(std::move(task));
  co_return QueuedOutcome{place, std::move(out)};
}

void collect_file_outcome(FileTasks::Outcome outcome, CloneResultCollector& collector, FirstFailure& first) {
  // A task that died without an outcome has no place; it ranks after every
  // file that reported one. Its failure is "Recursion task failed" whatever
  // it threw; how it ended goes to the log only.
  const std::size_t place = outcome.has_value() ? outcome->place : SIZE_MAX;
  const std::string fault = outcome.has_value() ? std::string() : outcome.fault;
  FileOutcome result = outcome.has_value() ? std::move(outcome->outcome)
                                           : FileOutcome(std::unexpected(CloneError::internal("Recursion task failed")));
  if (result) {
    // A file can succeed without a modified time, and then there is nothing to collect.
    if (*result) collector.add_modified_time(**result);
    return;
  }
  // Each failed file is logged here, since only one failure is returned in the end. This has to
  // come before the error is moved out below.
  detail::log_clone_task_failure(result.error(), fault);
  first.offer(place, std::move(result).error());
}

CloneFileTask cloned_file_task(CloneFileEntry entry, const CloneTargetHandles& target,
                               const std::shared_ptr<CloneProgress>& progress) {
  CloneFileTask task;
  task.path = std::move(entry.path);
  task.node = entry.node;
  task.operation = target.operation;
  task.key_form = target.key_form;
  task.store = std::move(entry.store);
  task.probe = target.probe;
  task.keep_existing = target.keep_existing;
  task.progress = progress;
  // The file counts as in flight from the moment its task is built, which is after its permit was
  // granted and before the spawn.
  progress->files_in_flight.fetch_add(1, std::memory_order_relaxed);
  return task;
}

}  // namespace

CloneProgressCounters read_progress_counters(const CloneProgress& p) {
  // The counters are loaded one by one without ordering, so a snapshot can mix values from
  // slightly different moments. It suits display, not exact accounting.
  constexpr auto r = std::memory_order_relaxed;
  CloneProgressCounters out;
  out.files_done = p.files_done.load(r);
  out.files_unchanged = p.files_unchanged.load(r);
  out.files_replaced = p.files_replaced.load(r);
  out.files_queued = p.files_queued.load(r);
  out.files_in_flight = p.files_in_flight.load(r);
  out.content_reads_in_flight = read::content_reads_in_flight();
  out.bytes_written = p.bytes_written.load(r);
  out.bytes_queued = p.bytes_queued.load(r);
  out.done = p.done.load(r) ? 1 : 0;
  return out;
}

void emit_clone_progress(const CloneProgress& progress) {
  storage::emit_engine_event(storage::EngineEvent{kCloneProgressEvent, std::any(read_progress_counters(progress))});
}

storage::PeriodicTicker report_clone_progress_periodically(asio::any_io_executor executor,
                                                           std::shared_ptr<CloneProgress> progress) {
  // One event goes out at once, without waiting for the ticker. The callback then holds its own
  // share of the progress object, so the counters live as long as the callback does.
  emit_clone_progress(*progress);
  return storage::PeriodicTicker::start(std::move(executor), std::chrono::milliseconds(100),
                                        [progress] { emit_clone_progress(*progress); });
}

asio::awaitable<CloneResult<void>> finish_clone_walk_with_progress(SharedCloneTreeWalk walk,
                                                                   std::shared_ptr<CloneProgress> progress) {
  CloneResult<void> walked = co_await wait_for_clone_tree_walk(std::move(walk));
  // Set whether the walk succeeded or failed, and before the event, so that this event already
  // reports the walk as done.
  progress->done.store(true, std::memory_order_relaxed);
  emit_clone_progress(*progress);
  co_return walked;
}

void CloneResultCollector::add_modified_time(std::uint64_t time) {
  std::lock_guard guard(lock);
  times.push_back(time);
}

std::vector<std::uint64_t> CloneResultCollector::take_modified_times() {
  std::lock_guard guard(lock);
  // Leaves an empty list behind, so a second call returns just the times added since the first.
  return std::exchange(times, {});
}

asio::awaitable<CloneResult<void>> materialize_cloned_content(MaterializeInputs in) {
  auto executor = co_await asio::this_coro::executor;
  FileTasks tasks(executor);
  FirstFailure first;
  std::size_t place = 0;
  PermitSemaphore& inflight = *in.progress->file_inflight;
  // At least one write is allowed: with a limit of zero and no permits to begin with, the acquire
  // below would never be granted.
  const std::size_t most = std::max<std::size_t>(1, in.most_in_flight);
  // Permits the semaphore already has count as granted. The figure is never lowered, so a
  // shrinking backlog takes no permits back.
  std::size_t granted = inflight.available();
  for (;;) {
    auto entry = co_await in.files.receive();
    if (!entry) break;
    const std::size_t limit = in.progress->done.load(std::memory_order_relaxed)
                                  ? most
                                  : std::min(in.files.queued() + kFilesInFlightBeyondBacklog, most);
    // Only the difference is added. With 3 granted, a limit of 5 adds 2 permits, and a later limit
    // of 4 adds none.
    if (limit > granted) {
      inflight.add_permits(limit - granted);
      granted = limit;
    }
    // Waiting here, before the spawn, stops the loop from receiving more entries while the limit
    // is reached, so the backlog stays in the queue.
    const bool permitted = co_await inflight.acquire();
    if (!permitted) {
      // The place is that of the entry just received and not spawned, so a failure of an earlier
      // file still ranks before this one.
      first.offer(place, CloneError::internal("file_inflight semaphore closed unexpectedly"));
      break;
    }
    // Places follow the order of receipt. Tasks that have finished by now are collected right
    // after the spawn, without waiting for the others.
    tasks.spawn(write_one_cloned_file(place++, cloned_file_task(std::move(*entry), *in.target, in.progress), in.progress->file_inflight));
    while (auto done = tasks.try_next()) collect_file_outcome(std::move(*done), *in.collector, first);
  }
  // Reached at the end of the queue and after the break on a closed semaphore. Tasks already
  // spawned are awaited in both cases, so the collector is complete before it is stored.
  for (;;) {
    auto done = co_await tasks.next();
    if (!done) break;
    collect_file_outcome(std::move(*done), *in.collector, first);
  }
  // Runs even when a file failed, so the times of the files that succeeded are still handed over.
  if (in.store_modified_times) co_await in.store_modified_times(*in.collector);
  if (first.error) co_return std::unexpected(std::move(*first.error));
  co_return CloneResult<void>{};
}

}  // namespace vossel::clone
