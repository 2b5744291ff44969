#pragma once
// The consumer side of a clone and its progress reports.
//
// `materialize_cloned_content` takes the file entries the walk queues
// (clone_walk.hpp) and writes each through a task of its own
// (check_clone_target_files). The number of writes in flight is bounded by a
// grant that only grows: 101 more than the backlog waiting in the queue
// while the walk runs, the most (10,000, or fewer when the process's
// open-file limit leaves less room) once it has ended. Every queued file is
// attempted; the first failure is returned at the end, every failure logged.
//
// Progress: event 135 carries eight counters and the done switch; a ticker
// reports every 100 ms (the first at once) and the walk's end is reported
// once more with done set.
//
// Runs inside an engine call; the per-file tasks carry its execution context.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vossel/clone/clone_walk.hpp"
#include "vossel/storage/periodic_ticker.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::clone {

inline constexpr std::uint32_t kCloneProgressEvent = 135;
inline constexpr std::uint64_t kFilesInFlightBeyondBacklog = 101;

using CloneProgressCounters = storage::CloneProgressCounters;
CloneProgressCounters read_progress_counters(const CloneProgress& progress);
// Sends one event 135 from the record's current values.
void emit_clone_progress(const CloneProgress& progress);

// Emits event 135 at once and then every 100 ms until the ticker is stopped
// (or destroyed); its owner ends it.
storage::PeriodicTicker report_clone_progress_periodically(asio::any_io_executor executor,
                                                           std::shared_ptr<CloneProgress> progress);

// Waits for the walk; whatever its outcome, sets the done switch, emits one
// event 135 and returns the outcome.
asio::awaitable<CloneResult<void>> finish_clone_walk_with_progress(SharedCloneTreeWalk walk,
                                                                   std::shared_ptr<CloneProgress> progress);

// The per-file result records of a clone: the modified times its writes
// recorded. Any task adds; `lock` guards `times` for a short push only.
struct CloneResultCollector {
  void add_modified_time(std::uint64_t time);
  std::vector<std::uint64_t> take_modified_times();

 private:
  std::mutex lock;
  std::vector<std::uint64_t> times;  // guarded by lock
};

struct MaterializeInputs {
  FileQueueReceiver files;
  std::shared_ptr<const CloneTargetHandles> target;
  std::shared_ptr<CloneProgress> progress;
  std::shared_ptr<CloneResultCollector> collector = std::make_shared<CloneResultCollector>();
  // Stores the collected modified-time records once every file is done; its
  // outcome does not change the result. None: nothing to store.
  std::function<asio::awaitable<void>(CloneResultCollector&)> store_modified_times;
  std::size_t most_in_flight = clone_file_task_limit();
};

// Runs until the queue has closed and every file task has ended. Errors: the
// first file failure (each logged at error level as "Clone could not
// materialize content: {}\n{}"), "Recursion task failed" for a task that
// ended abnormally, "file_inflight semaphore closed unexpectedly".
asio::awaitable<CloneResult<void>> materialize_cloned_content(MaterializeInputs inputs);

}  // namespace vossel::clone
